// The tool's one run: upgrades the phonebook named on the command line from
// the old layout to the 0.38 layout, in place.
#pragma once

#include "console_reports.h"
#include "os.h"

// Where io_abort says a run failed: the step as segment, the operation in it
// as offset.
constexpr Location at_refusal = 0x0004'0001;  // the refusal line
constexpr Location at_progress = 0x0007'0002; // a progress line
constexpr Location at_output = 0x0008'0000;   // the last output before the finish
constexpr Location at_flush_temporary = 0x0008'0001;
constexpr Location at_close_temporary = 0x0008'0002;
constexpr Location at_close_phonebook = 0x0008'0003;
constexpr Location at_replace = 0x0008'0004;
// A replacement that failed half way and whose undo failed too: the old
// phonebook waits beside the converted one, under QUORVANE.BAK (by renames)
// or QUORVANE.TMP (in one step).
constexpr Location at_replace_half_way = 0x0008'0008;
constexpr Location at_flush_replacement = 0x0008'0005; // the replaced phonebook and its directory
constexpr Location at_check_temporary = 0x0008'0006;   // its length and header read back
constexpr Location at_check_name = 0x0008'0007;        // its name still leads to it
// The phonebook's attributes, taken to go with the temporary file.
constexpr Location at_attributes = 0x0005'0001;
constexpr Location at_end = 0x0009'0000;

constexpr const os_char temporary_name[] = OS_TEXT("QUORVANE.TMP");
// The name that holds the old phonebook while the new one takes its name,
// where a rename over a file is not one step on the disk.
constexpr const os_char backup_name[] = OS_TEXT("QUORVANE.BAK");
constexpr const os_char overwrite_switch[] = OS_TEXT("/O");

// Runs the tool on its arguments (argv[0] is the program). Never returns: every
// ending goes through the console reports. The phonebook's path names the whole
// old file or the whole converted one at every moment, or for the moment of a
// replacement by renames, the backup beside it names the whole old one; only
// the last step, the replacement, moves from the first to the second.
[[noreturn]] void upgrade_run(int argc, os_char** argv);
