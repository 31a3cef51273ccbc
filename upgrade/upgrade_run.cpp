// The run: one pass that upgrades a phonebook in place.
//
// Operations concept. A run touches these files, and no others:
//   - the phonebook, read from its start, never written: until the last
//     step it is exactly the file the user had;
//   - QUORVANE.TMP beside it (in the phonebook's directory, not the working
//     one), made new and exclusively (a leftover of that name is removed,
//     never written through), written through a buffer, flushed, checked to
//     still be this run's file holding what it wrote, and then put in the
//     phonebook's place in one step (where the file system can, the two
//     names exchanged and the old file deleted from under QUORVANE.TMP),
//     checked at that step to be this very file;
//   - the phonebook's directory, held from before the phonebook is opened
//     until the process ends, so that runs there take their turns; where the
//     platform can, every file above is reached through it;
//   - where a rename over a file is not one step on the disk (FAT and its
//     kin, and DOS, which has no such rename), QUORVANE.BAK beside the
//     phonebook: the old file steps aside under it while the new one takes
//     its name, each step on stable storage before the next, and is deleted
//     once the new one has the name.
// What each ending leaves:
//   - usage, a refusal, a phonebook that cannot be opened or is too short,
//     attributes of it that cannot be copied (an I/O abort at 0005:0001):
//     nothing changed, no QUORVANE.TMP;
//   - a fatal report after QUORVANE.TMP was made (a write that failed, a
//     phonebook shorter than its header says): the phonebook unchanged, and
//     QUORVANE.TMP holding what was converted so far, which the next run
//     removes;
//   - an I/O abort before the replacement (0008:0000 to 0008:0004,
//     0008:0006, 0008:0007), an interrupt, a kill or a power cut before it:
//     the phonebook unchanged; after it (0008:0005): the phonebook converted;
//     an interrupt during it waits for its end: status 255, the phonebook
//     converted;
//   - a replacement that failed and could not be undone either (0008:0008,
//     a disk that went read-only between its steps): the old phonebook
//     under QUORVANE.BAK, the converted one under QUORVANE.TMP or the
//     phonebook's name, as after a cut finish; or in one step the converted
//     one under the phonebook's name, the old one under QUORVANE.TMP;
//   - a finish by renames cut between them (a power cut, a kill): the old
//     phonebook under QUORVANE.BAK and the converted one under QUORVANE.TMP
//     or the phonebook's name; the next run refuses to touch that directory
//     until the user has seen to it (the README says how);
//   - status 0 after progress lines: the phonebook converted and durable.
#include "upgrade_run.h"

#include <cstring>

#include "os_paths.h"
#include "os_stream.h"
#include "phonebook_records.h"

// Fills `temporary` and `backup` with the paths of the temporary file and of
// the backup, beside the phonebook so that the replacement is made of
// renames within one directory, and `directory` with that directory's path.
// Returns false if the paths do not fit.
static bool paths_beside(const os_char* phonebook, os_char (&temporary)[os_path_max], os_char (&backup)[os_path_max],
                         os_char (&directory)[os_path_max]) {
    if (!path_beside(phonebook, temporary_name, temporary)) return false;
    if (!path_beside(phonebook, backup_name, backup)) return false;
    // The directory's path is shorter than the temporary file's, so it fits.
    std::size_t dir = directory_length(phonebook);
    for (std::size_t i = 0; i < dir; ++i) directory[i] = phonebook[i];
    if (dir == 0) directory[dir++] = '.';
    directory[dir] = 0;
    return true;
}

// A write-out of the temporary file failed: reports the record that did not
// reach it whole. The names printed before may run ahead of the failure, as
// the file is written a buffer at a time.
[[noreturn]] static void report_write_failure(const os_stream& temporary) {
    report_fatal(temporary.offset < new_header_size ? fatal_header_write : fatal_entry_write);
}

// Returns 0 when the open temporary file still holds what the run wrote to
// it: `written` bytes, beginning with `header`. Another program, or a run of
// another build that does not see this one's hold, may have removed, cut or
// written into it; a file cut by a shell's `>` and written on at the run's
// own offset keeps its length, so the header read back tells. Otherwise
// os_short_write where it holds fewer bytes than were written (as a full
// disk leaves it where a layer below drops the error: DOSBox does),
// os_not_this_file where it holds others, or the error of the look.
static int check_written(os_file* file, std::uint64_t written, const NewHeader& header) {
    std::uint64_t length = 0;
    if (int e = os_length(file, &length); e != 0) return e;
    if (length < written) return os_short_write;
    if (length != written) return os_not_this_file;
    NewHeader back;
    std::size_t got = 0;
    if (int e = os_read_at(file, 0, back.b, new_header_size, &got); e != 0) return e;
    if (got != new_header_size) return os_not_this_file;
    if (std::memcmp(back.b, header.b, new_header_size) != 0) return os_not_this_file;
    return 0;
}

void upgrade_run(int argc, os_char** argv) {
    console_start();

    // 1. Without a phonebook there is nothing to do but say how to call the tool.
    if (argc < 2) print_usage();

    // 2. Find the phonebook: the file itself, at the end of any links, with
    // its temporary file and its directory beside it.
    static os_char phonebook_path[os_path_max];
    static os_char temporary_path[os_path_max];
    static os_char backup_path[os_path_max];
    static os_char directory_path[os_path_max];
    if (os_resolve(argv[1], phonebook_path) != 0) report_fatal(fatal_open_phonebook);
    if (!paths_beside(phonebook_path, temporary_path, backup_path, directory_path))
        report_fatal(fatal_create_temporary);
    // Output into the phonebook would change it with every line, the report
    // of this very refusal included: nothing at all is written. Nor into the
    // directory's temporary file, which may be another run's, and its
    // phonebook once this run has waited for it.
    if (os_stdout_is(phonebook_path)) end_unreported(status_fatal);
    if (os_stdout_is(temporary_path)) end_unreported(status_fatal);
    // Runs in one directory share its temporary file: wait for any other
    // one there to finish, and keep the directory until this one has.
    if (os_hold_directory(directory_path) != 0) report_fatal(fatal_open_phonebook);
    // Open the phonebook; the file behind the output may have become it
    // while this run waited.
    os_file phonebook_file;
    if (os_open_existing(phonebook_path, &phonebook_file) != 0) report_fatal(fatal_open_phonebook);
    if (os_stdout_is_open(&phonebook_file)) end_unreported(status_fatal);
    static unsigned char phonebook_buffer[os_file_buffer_size];
    os_stream phonebook = stream_of(phonebook_file, phonebook_buffer, sizeof phonebook_buffer);

    // 3. Read its header.
    OldHeader old_header;
    std::size_t got = 0;
    if (stream_read(&phonebook, old_header.b, old_header_size, &got) != 0 || got != old_header_size)
        report_fatal(fatal_header_read);

    // 4. A phonebook already at 0.38 is converted again only on request.
    if (carries_038_mark(old_header) && !(argc > 2 && same_path(argv[2], overwrite_switch))) {
        print_checked_line(refusal_038, at_refusal);
        end_run(at_refusal);
    }

    // 5. Create the temporary file beside the phonebook, with the
    // phonebook's attributes, taken first: what cannot be copied stops the
    // run before anything is made.
    if (int e = os_list_attributes(&phonebook.file); e != 0) io_abort(e, at_attributes);
    os_file temporary_file;
    if (os_create_beside(temporary_path, backup_path, &phonebook_file, &temporary_file) != 0)
        report_fatal(fatal_create_temporary);
    static unsigned char temporary_buffer[os_file_buffer_size];
    os_stream temporary = stream_of(temporary_file, temporary_buffer, sizeof temporary_buffer);

    // 6. Write the converted header.
    NewHeader new_header = convert_header(old_header);
    if (stream_write(&temporary, new_header.b, new_header_size) != 0) report_write_failure(temporary);

    // 7. Convert the entries, showing each one's name: as many at a time as
    // lie whole in the phonebook's buffer and fit whole in the temporary
    // file's, converted from the one straight into the other; only an entry
    // that crosses a buffer's end goes by way of a record image.
    unsigned left = entry_count(old_header);
    while (left > 0) {
        std::size_t run = stream_records(&phonebook, old_entry_size);
        if (std::size_t room = stream_room_records(&temporary, new_entry_size); room < run) run = room;
        if (run > left) run = left;
        if (run > 0) {
            const unsigned char* old_entries = stream_take(&phonebook, run * old_entry_size);
            print_entry_names(old_entries, run, at_progress);
            convert_entries_into(old_entries, stream_make(&temporary, run * new_entry_size), run);
            left -= static_cast<unsigned>(run);
            continue;
        }
        OldEntry old_image;
        const unsigned char* old_entry = nullptr;
        if (stream_next(&phonebook, old_entry_size, old_image.b, &old_entry, &got) != 0 || got != old_entry_size) {
            // What was converted so far is left in the temporary file; a
            // failure to write it out changes nothing of the report.
            (void)stream_drain(&temporary);
            report_fatal(fatal_entry_read);
        }
        print_progress(entry_name(old_entry), old_entry_size - 1, at_progress);
        NewEntry new_image;
        unsigned char* new_entry = stream_room(&temporary, new_entry_size, new_image.b);
        convert_entry_into(old_entry, new_entry);
        if (stream_put(&temporary, new_entry, new_entry_size) != 0) report_write_failure(temporary);
        --left;
    }
    if (stream_drain(&temporary) != 0) report_write_failure(temporary);

    // 8. Finish: nothing is replaced before every line has been shown and the
    // converted phonebook is on stable storage, still holds what was written,
    // and is still the file under the temporary name; then it is put in the
    // old one's place, as the file system needs, checked again at every step
    // of that, and the file under the phonebook's name and its directory are
    // flushed, so that status 0 means converted and durable. From the first
    // rename until then an interrupt waits: between two renames it would
    // leave the phonebook's name missing.
    flush_checked(at_output);
    if (int e = os_flush(&temporary.file); e != 0) io_abort(e, at_flush_temporary);
    if (int e = check_written(&temporary.file, temporary.offset, new_header); e != 0) io_abort(e, at_check_temporary);
    if (int e = os_close(&phonebook.file); e != 0) io_abort(e, at_close_phonebook);
    if (int e = os_names_file(temporary_path, &temporary.file); e != 0) io_abort(e, at_check_name);
    if (int e = os_close(&temporary.file); e != 0) io_abort(e, at_close_temporary);
    os_hold_interrupts();
    bool left_beside = false;
    if (int e = os_replace(temporary_path, &temporary.file, phonebook_path, backup_path, &left_beside); e != 0)
        io_abort(e, left_beside ? at_replace_half_way : at_replace);
    if (int e = os_flush_replacement(phonebook_path); e != 0) io_abort(e, at_flush_replacement);

    // 9. Done; an interrupt that came meanwhile ends the run now, the
    // phonebook converted.
    os_release_interrupts();
    end_run(at_end);
}
