/* libkelx's C interface: read, extract and write kel containers, from C or from any
 * language that can call C. This is the library's one binary interface: the shared
 * library exports these functions and nothing else, and kelx/kelx.h is C++ written
 * inline over them.
 *
 * Rules for every call:
 *   - A call that can fail returns its result code: 0 or more for success, one of the
 *     negative KELX_* codes for a failure. Where `error` is not NULL and the call
 *     fails, *error is set to a new kelx_error saying what the failure struck and why,
 *     which the caller frees with kelx_error_free; on success it is left as it was.
 *     *error must be NULL or an error the library made: one already there when a call
 *     fails is freed first, so that it holds the latest failure and none leaks.
 *   - What a call cannot do without is checked, never taken on trust: NULL for a
 *     handle, a string or a place the call writes to (an out-pointer, a count, a
 *     structure), and NULL data with a size above 0, fail with KELX_BAD_ARGUMENT, its
 *     reason naming the argument. NULL is taken only where a call says so (`error`,
 *     callbacks and their `user`, and what is marked "may be NULL"); each _close
 *     takes NULL and does nothing.
 *   - Handles (kelx_reader, kelx_stream, kelx_writer) are opaque; each is made by one
 *     call and freed by its _close. Strings are UTF-8 or the platform's own bytes, as
 *     the file system gives them, and end in a NUL; names and paths in a container
 *     are "/"-separated below its top folder.
 *   - A callback gets the `user` pointer given beside it. Where it returns nonzero,
 *     the call stops as soon as it can and fails with KELX_CANCELLED, which no other
 *     failure gives.
 *   - `threads`, where a call takes it: 0 lets the library choose; more than
 *     KELX_MAX_THREADS, as many as the kel-x program takes, are taken as that many.
 *   - Nothing is kept between calls: separate readers and writers may be used on
 *     separate threads at once; one reader may be read, checked and extracted from
 *     several threads at once, and a stream or writer is used by one at a time.
 *   - Every structure begins with `struct_size` and gains fields only at its end. Where
 *     the caller gives one to be filled, the caller sets `struct_size` to the size it
 *     allotted (sizeof the structure, as its header has it): the library writes no
 *     byte past that, and sets `struct_size` to how many it wrote, so that a program
 *     built on a later header learns which fields an earlier library filled. One it
 *     gives the caller (an event, an entry in a listing) has its own size there; a
 *     field past it is not there. Less than the structure held in 3.0 is refused
 *     with KELX_BAD_ARGUMENT.
 *   - An entry of an open reader is named by its index, from 0 in container order:
 *     calls that act on an entry take the reader and that index, so no figure the
 *     caller makes can reach outside an entry.
 */
#ifndef KELX_C_H
#define KELX_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) || !defined(__GNUC__)
#  define KELX_C_API
#else
#  define KELX_C_API __attribute__((visibility("default")))
#endif

/* The version of this header. kelx_version() and kelx_version_number() tell that of
 * the library a program runs on, which may be a later one of the same major version.
 * KELX_VERSION_NUMBER is MAJOR * 10000 + MINOR * 100 + PATCH (30000 for 3.0.0), for
 * comparing in #if. */
#define KELX_VERSION_MAJOR 3
#define KELX_VERSION_MINOR 0
#define KELX_VERSION_PATCH 0
#define KELX_VERSION_NUMBER (KELX_VERSION_MAJOR * 10000 + KELX_VERSION_MINOR * 100 + KELX_VERSION_PATCH)
#define KELX_TEXT_OF_(x) #x
#define KELX_TEXT_OF(x) KELX_TEXT_OF_(x)
#define KELX_VERSION_STRING                                                                                 \
    KELX_TEXT_OF(KELX_VERSION_MAJOR) "." KELX_TEXT_OF(KELX_VERSION_MINOR) "." KELX_TEXT_OF(KELX_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 is success, a negative code names the first step that failed. */
#define KELX_OK 0
#define KELX_READ_FAILED (-1)      /* cannot open or read in full */
#define KELX_WRITE_FAILED (-2)     /* cannot create, write or store */
#define KELX_UNKNOWN_FORMAT (-3)   /* the header's magic is wrong */
#define KELX_CORRUPTED (-4)        /* a record is missing or unusable */
#define KELX_FOLDER_FAILED (-5)    /* a folder cannot be created */
#define KELX_BAD_NAME (-6)         /* a name the container cannot hold */
#define KELX_TOO_LARGE (-7)        /* a size or offset past 32 bits */
#define KELX_CANCELLED (-8)        /* a callback asked to stop */
#define KELX_BAD_ARGUMENT (-9)     /* a call given what it cannot take: NULL for a handle,
                                      string or place to write, data NULL with a size,
                                      an index past the end, a structure too small */
#define KELX_INTERNAL (-10)        /* the library failed of its own fault */
#define KELX_OUT_OF_MEMORY (-100)

/* The most threads a call that takes `threads` starts. */
#define KELX_MAX_THREADS 64

/* What a failure struck and why. */
typedef struct kelx_error kelx_error;
KELX_C_API int kelx_error_code(const kelx_error* error);
/* The container, file or folder it struck; "" where none. */
KELX_C_API const char* kelx_error_path(const kelx_error* error);
/* The system's words for it, or the rule that was broken; "" where none. */
KELX_C_API const char* kelx_error_reason(const kelx_error* error);
/* The system's number for it (errno, GetLastError), or 0. */
KELX_C_API int kelx_error_system_code(const kelx_error* error);
/* What it was, where a caller may act on more than the code: one of the KELX_KIND_*
 * below, KELX_KIND_OTHER for all else. */
#define KELX_KIND_OTHER 0
#define KELX_KIND_FOLDER_NOT_CONTAINER 1 /* a folder holds the container's name */
KELX_C_API int kelx_error_kind(const kelx_error* error);
/* A pack that meets an entry it cannot store (a name longer than 48 bytes, a FIFO, a
 * link that leads nowhere) goes on listing the tree, reading and writing nothing more,
 * and names every such entry: the error's path and reason are the first one, and
 * these the ones after it, in the order met. `count` of them are kept (at most 99);
 * entry `index`'s path and reason ("" past the count), and how many more there were
 * past those. */
KELX_C_API size_t kelx_error_further_count(const kelx_error* error);
KELX_C_API const char* kelx_error_further_path(const kelx_error* error, size_t index);
KELX_C_API const char* kelx_error_further_reason(const kelx_error* error, size_t index);
KELX_C_API uint64_t kelx_error_further_unlisted(const kelx_error* error);
KELX_C_API void kelx_error_free(kelx_error* error);

/* The library's version, as "3.0.0", and as KELX_VERSION_NUMBER gives it (30000). */
KELX_C_API const char* kelx_version(void);
KELX_C_API int kelx_version_number(void);
/* The text the program prints after "error: " for `code` ("couldnt read file"); "ok"
 * for 0, and for a code the library does not know "unknown (-11)", which lasts until
 * the calling thread asks again. Never NULL. */
KELX_C_API const char* kelx_message(int code);
/* The separator the platform joins path components with: '/', or '\\' on Windows. */
KELX_C_API char kelx_path_separator(void);
/* The bytes every container begins with, `*size` of them (`size` may be NULL). */
KELX_C_API const unsigned char* kelx_container_magic(size_t* size);

/* Texts the library makes, each freed with kelx_free; NULL where memory ran out.
 * The container a kel-x command argument names ("game" gives "game.kel"), the folder
 * it names ("./game"), and `text` as kel-x shows a path on a terminal ("?" for what a
 * terminal would obey). */
KELX_C_API char* kelx_container_named_by(const char* argument);
KELX_C_API char* kelx_folder_named_by(const char* argument);
KELX_C_API char* kelx_displayable(const char* text, size_t length);
/* The naming calls also give NULL for an argument that names nothing, as kel-x
 * refuses it: an empty one; one that names a folder by its form alone (".", "..",
 * "/", and on Windows "\", "C:\" and "C:"); and, for the folder alone, one whose
 * last component cut at its last dot is empty, "." or ".." (".kel", "..."). This
 * says why, in the program's words ("an empty name names no folder or container"),
 * or gives NULL where the argument names both. */
KELX_C_API char* kelx_argument_problem(const char* argument);
/* The same name as `kel-x l` lists it: a backslash, control bytes, bytes that are not
 * text and the characters a terminal hides written as a backslash and three octal
 * digits, so that the listing reads back to the name's bytes. */
KELX_C_API char* kelx_listable(const char* text, size_t length);
/* Why a container cannot hold `name` as one entry's name, in the program's words
 * ("name longer than 48 bytes (49)"), under the platform's rules; NULL where it can. */
KELX_C_API char* kelx_name_problem(const char* name, size_t length);
KELX_C_API void kelx_free(void* text);
#if defined(_WIN32)
/* A path Windows holds in UTF-16 as the library takes paths there, in the ANSI code
 * page; NULL where that code page cannot hold it exactly (it is never made a
 * look-alike) or memory ran out. Freed with kelx_free. */
KELX_C_API char* kelx_ansi_path(const wchar_t* path, size_t length);
#endif

/* Progress, as a walk reaches each folder and file and moves each transfer buffer. A
 * file's event carries its size; its bytes are told by transfer events after it, as
 * its buffers move (never more than 8 MiB apart) and always once its last byte has, an
 * empty file's too. Where the size of the container being read or written is known
 * (extraction of a file or of memory, a writer's finish), each transfer also tells how
 * far through it the run is. */
enum kelx_event_kind {
    KELX_EVENT_FOLDER = 0,
    KELX_EVENT_FILE = 1,
    KELX_EVENT_TRANSFER = 2,
    /* packing stores the next entry under another name than its own (its 8.3 short
     * name, on Windows): `path` is the name on disk, `entry` the name stored */
    KELX_EVENT_RENAMED = 3,
    /* a container read from a pipe waits for its writer: told about every 50 ms while
     * it does, with the strings "" and the figures 0, so that the callback may stop the
     * call there too */
    KELX_EVENT_WAITING = 4
};
typedef struct kelx_event {
    size_t struct_size;
    int kind;
    const char* path;   /* folder, file, renamed: as the file system takes it; else "" */
    const char* entry;  /* folder, file: below the top, "/"-separated; renamed: the name stored */
    uint64_t done;      /* transfer: bytes of the file moved, of `total` */
    uint64_t total;     /* file, transfer: the file's size */
    uint64_t container_done;  /* transfer: bytes of the container read or written so far, */
    uint64_t container_total; /* of its size; both 0 where that is not known */
    const char* reason;  /* renamed: why ("longer than 48 bytes"); else "" */
} kelx_event;
typedef int (*kelx_progress_fn)(const kelx_event* event, void* user);

/* Chooses what to extract: positive to extract the entry at `path`, 0 to leave it
 * out, negative to stop (the call fails with KELX_CANCELLED). A folder left out is
 * still made when something chosen lies inside it. */
typedef int (*kelx_select_fn)(const char* path, int folder, void* user);

/* One entry's figures, as the library tells them. */
typedef struct kelx_stat {
    size_t struct_size;
    uint64_t data_offset; /* where a file's contents, or a folder's listing, begin */
    uint32_t size;        /* a file's content bytes; 0 for a folder */
    int folder;
} kelx_stat;

/* A container opened for reading: from a file, which it keeps open until it is closed
 * (a container replaced meanwhile does not change what it reads), from memory, or from
 * a file the caller has open. Each reads the listing whole, seeking over contents, and
 * fails where extraction would: KELX_READ_FAILED, KELX_UNKNOWN_FORMAT, KELX_CORRUPTED;
 * but a name only this platform cannot make (on Windows a device name, "a:b", a
 * trailing dot or space) is read as it is, and only extraction refuses it. */
typedef struct kelx_reader kelx_reader;
KELX_C_API int kelx_reader_open(kelx_reader** reader, const char* path, kelx_error** error);
/* `data` is copied where `copy` is nonzero; otherwise the caller keeps it alive and
 * unchanged until the reader and its streams are closed (a writer given its entries
 * has copied them by then, see kelx_writer_add_entry). */
KELX_C_API int kelx_reader_open_memory(kelx_reader** reader, const void* data, size_t size, int copy,
                                       kelx_error** error);
/* `handle` is a descriptor on POSIX, a HANDLE on Windows; the reader opens its own copy,
 * and the caller keeps and closes theirs. A pipe is read once, into a scratch file in
 * TMPDIR (the temporary folder on Windows) that goes when the reader does. `name` is
 * what failures name, and may be NULL. */
KELX_C_API int kelx_reader_open_handle(kelx_reader** reader, intptr_t handle, const char* name, kelx_error** error);
/* A pipe, by path (a FIFO, /dev/stdin, <(...)) or by handle, is read once: judged by
 * its header before more is read (KELX_UNKNOWN_FORMAT at once for what is no
 * container), read as far as its top end record, not to the pipe's end, and kept up
 * to there; every later call reads that copy. These two also tell `progress` of it:
 * a KELX_EVENT_TRANSFER after each buffer kept, `done` the bytes kept so far and
 * `total` 0, as a pipe's length is not known, and KELX_EVENT_WAITING while its writer
 * pauses; nonzero from it stops the reading (KELX_CANCELLED). A scratch file that
 * cannot be written fails with KELX_WRITE_FAILED naming the scratch folder. */
KELX_C_API int kelx_reader_open_progress(kelx_reader** reader, const char* path, kelx_progress_fn progress,
                                         void* user, kelx_error** error);
KELX_C_API int kelx_reader_open_handle_progress(kelx_reader** reader, intptr_t handle, const char* name,
                                                kelx_progress_fn progress, void* user, kelx_error** error);
/* A container file whose listing fails partway (cut short, or a later record that
 * cannot be used), opened for what it still holds: as kelx_reader_open, but where an
 * entry was read before the failure, *reader is made all the same, holding the entries
 * `kel-x l` lists before it, and the failure is returned. A file cut short inside its
 * contents is among them: reads of it fail, and kelx_reader_extract of it keeps the
 * whole chunks before the cut, as `kel-x x` does. A FIFO or a device is refused. */
KELX_C_API int kelx_reader_open_partial(kelx_reader** reader, const char* path, kelx_error** error);
/* Streams opened on it go on reading the container it had. */
KELX_C_API void kelx_reader_close(kelx_reader* reader);

/* How many entries it holds, in container order; entry `index`'s figures into `stat`
 * (its struct_size set, as above), and its path written into `path` (NUL-terminated,
 * cut to `capacity`) with its full length returned, as snprintf does (0 for an index
 * past the end). */
KELX_C_API size_t kelx_reader_count(const kelx_reader* reader);
KELX_C_API int kelx_reader_stat(const kelx_reader* reader, size_t index, kelx_stat* stat, kelx_error** error);
KELX_C_API size_t kelx_reader_path(const kelx_reader* reader, size_t index, char* path, size_t capacity);
/* The index of the entry at `path` into *index (which may be NULL): 1 where there is
 * one, 0 where there is none. */
KELX_C_API int kelx_reader_find(const kelx_reader* reader, const char* path, size_t* index, kelx_error** error);

/* Reads up to `size` bytes of file entry `index`'s contents from `position`; *count is
 * how many, 0 at the end. A folder's entry fails with KELX_READ_FAILED, saying so. */
KELX_C_API int kelx_reader_read(const kelx_reader* reader, size_t index, uint64_t position, void* into, size_t size,
                                size_t* count, kelx_error** error);
/* What `kel-x l` checks: the listing reads whole, and the header's entry count and icon
 * offsets agree with the records (KELX_CORRUPTED otherwise). */
KELX_C_API int kelx_reader_verify(const kelx_reader* reader, kelx_error** error);
/* Extracts every entry, or those `select` chooses, into `folder`, made with any
 * missing folders above it. Files of the same names there are replaced. `threads` as
 * above; a selection is made on one thread. */
KELX_C_API int kelx_reader_extract(const kelx_reader* reader, const char* folder, kelx_select_fn select,
                                   void* select_user, kelx_progress_fn progress, void* user, unsigned threads,
                                   kelx_error** error);

/* One file entry's contents, read a part at a time. It holds what it reads: a reader
 * closed or opened anew meanwhile leaves it reading the container it was opened on. */
typedef struct kelx_stream kelx_stream;
KELX_C_API int kelx_stream_open(kelx_stream** stream, const kelx_reader* reader, size_t index, kelx_error** error);
KELX_C_API int kelx_stream_read(kelx_stream* stream, void* into, size_t size, size_t* count, kelx_error** error);
/* Past the end, reads give nothing. */
KELX_C_API void kelx_stream_seek(kelx_stream* stream, uint64_t position);
KELX_C_API uint64_t kelx_stream_position(const kelx_stream* stream);
KELX_C_API uint64_t kelx_stream_size(const kelx_stream* stream);
KELX_C_API void kelx_stream_close(kelx_stream* stream);

/* The whole-container commands, as kel-x x, l and a run them. */
typedef struct kelx_summary {
    size_t struct_size;
    int complete; /* every record was read, to the top end record */
    uint64_t records;
    uint32_t entry_count;
    uint32_t icon_sys_offset;
    uint32_t icon_offset;
} kelx_summary;
typedef int (*kelx_entry_fn)(const char* path, const kelx_stat* stat, void* user);

/* Extracts in one pass, reading the container once front to back (a FIFO too); the
 * folders above `folder` are made where `make_parents` is nonzero. */
KELX_C_API int kelx_extract(const char* container, const char* folder, kelx_progress_fn progress, void* user,
                            int make_parents, unsigned threads, kelx_error** error);
/* Lists in one pass: `entry` hears of each entry, and `summary` (which may be NULL;
 * its struct_size set) is filled once the records are read. Fails where extraction would (but for a name only
 * this platform cannot make, as kelx_reader_open), and with KELX_CORRUPTED where the
 * header disagrees with the records. */
KELX_C_API int kelx_list(const char* container, kelx_entry_fn entry, void* user, kelx_summary* summary,
                         kelx_error** error);
/* Packs `folder` into `container` as kel-x a does, on `threads` as above. The
 * container takes its name only once it is whole. */
KELX_C_API int kelx_create(const char* folder, const char* container, kelx_progress_fn progress, void* user,
                           unsigned threads, kelx_error** error);

/* A container made from entries added one by one, written by kelx_writer_finish,
 * depth first, each folder's entries in the order they were added. A writer closed
 * unfinished writes nothing. Opening fails at once where no container could be made
 * there, or where the name holds a file that is neither a kel container nor empty. */
typedef struct kelx_writer kelx_writer;
KELX_C_API int kelx_writer_open(kelx_writer** writer, const char* container, kelx_error** error);
/* The same, where nothing may stand at the name: it is taken at once by an empty file,
 * and the call fails with KELX_WRITE_FAILED and the system's "file exists" where
 * anything holds it, a link included. kelx_writer_finish replaces that file and
 * nothing else: where something else took the name meanwhile, it is left as it is and
 * the finish fails with KELX_WRITE_FAILED. A writer closed unfinished, or whose finish
 * fails, removes the file it made, if that still stands there. */
KELX_C_API int kelx_writer_open_new(kelx_writer** writer, const char* container, kelx_error** error);
/* Folders on the way are added as needed. KELX_BAD_NAME for a component that is
 * empty, ".", "..", longer than 48 bytes or holds a backslash, or a name taken (on
 * Windows, in any case: A.txt takes a.txt). */
KELX_C_API int kelx_writer_add_folder(kelx_writer* writer, const char* path, kelx_error** error);
KELX_C_API int kelx_writer_add_bytes(kelx_writer* writer, const char* path, const void* data, size_t size,
                                     kelx_error** error);
/* The file `source` is read when the container is written. */
KELX_C_API int kelx_writer_add_file(kelx_writer* writer, const char* path, const char* source, kelx_error** error);
/* A file whose contents are those of file entry `index` of the container `reader` has
 * open, read when the container is written, a part at a time. The writer holds that
 * container, so the reader may be closed meanwhile; of a reader over memory it
 * borrows, the entry's bytes are copied now, so that memory may go once this returns.
 * Mode 'a' of the Python module is made of it. */
KELX_C_API int kelx_writer_add_entry(kelx_writer* writer, const char* path, const kelx_reader* reader, size_t index,
                                     kelx_error** error);
/* The folder `source`, with everything below it, as `path` ("" for the top), as
 * kelx_create would pack it; all or nothing. */
KELX_C_API int kelx_writer_add_tree(kelx_writer* writer, const char* path, const char* source, kelx_error** error);
KELX_C_API int kelx_writer_finish(kelx_writer* writer, kelx_progress_fn progress, void* user, kelx_error** error);
KELX_C_API void kelx_writer_close(kelx_writer* writer);

/* Sources and sinks: containers read through calls of the caller's own, written to a
 * descriptor or to a callback, and files handed to a writer a part at a time.
 *
 * The caller's calls for bytes. Each returns 0 where it did what it was asked, and
 * nonzero where it could not, which fails the call it serves with KELX_READ_FAILED or
 * KELX_WRITE_FAILED (KELX_CANCELLED is a progress callback's alone):
 *   read: the next bytes of what it gives, up to `size` into `into`, *count of them
 *         (0 only at the end);
 *   seek: the next read begins `position` bytes from the start;
 *   size: the length of what it gives, into *size;
 *   write: takes all `size` bytes of `data`, the next of the container. */
typedef int (*kelx_read_fn)(void* into, size_t size, size_t* count, void* user);
typedef int (*kelx_seek_fn)(uint64_t position, void* user);
typedef int (*kelx_size_fn)(uint64_t* size, void* user);
typedef int (*kelx_write_fn)(const void* data, size_t size, void* user);

/* A container read through `read`, and, where both are given (either may be NULL),
 * `seek` and `size`: then it is read at offsets, as a file is, seeking over contents;
 * else it is read once, front to back, as a pipe is (judged by its header first, read
 * as far as its top end record and kept in a scratch file, `progress` hearing of each
 * buffer kept). The callbacks all get `user`, and are called one at a time, whatever
 * thread reads: read once, not after the open returns; read at offsets, until the
 * reader and its streams are closed, and the caller keeps them and `user` working
 * until then (a writer given its entries copies them at once). Extraction from it
 * runs on the calling thread. `name` is what failures name. */
KELX_C_API int kelx_reader_open_source(kelx_reader** reader, kelx_read_fn read, kelx_seek_fn seek, kelx_size_fn size,
                                       kelx_progress_fn progress, void* user, const char* name, kelx_error** error);

/* A writer whose container goes, when it is finished, to the descriptor (a HANDLE on
 * Windows) `handle` at its position, or to `write` (called with `user`), front to back,
 * header first: nothing seeks, so a pipe or a socket serves. The caller keeps and
 * closes the handle, and keeps `write` and `user` working until the writer is closed.
 * A writer that fails partway has written what went before; one closed unfinished
 * writes nothing. The header is worked out before a byte goes, so a file added from
 * disk (kelx_writer_add_file, _add_tree) that is another size by the time it is read
 * fails. `name` is what failures name. */
KELX_C_API int kelx_writer_open_handle(kelx_writer** writer, intptr_t handle, const char* name, kelx_error** error);
KELX_C_API int kelx_writer_open_sink(kelx_writer** writer, kelx_write_fn write, void* user, const char* name,
                                     kelx_error** error);

/* A file of `size` bytes handed over a part at a time: kelx_writer_begin_file, then
 * kelx_writer_write until `size` bytes have come, then kelx_writer_end_file. The parts
 * wait in a scratch file in TMPDIR (the temporary folder on Windows; memory only where
 * none can be made), not in memory, until the container is written. Meanwhile no other
 * entry is added (KELX_BAD_ARGUMENT); a part past `size`, or an end short of it, fails
 * with KELX_BAD_ARGUMENT and takes the file away, the writer left as it was before. */
KELX_C_API int kelx_writer_begin_file(kelx_writer* writer, const char* path, uint64_t size, kelx_error** error);
KELX_C_API int kelx_writer_write(kelx_writer* writer, const void* data, size_t size, kelx_error** error);
KELX_C_API int kelx_writer_end_file(kelx_writer* writer, kelx_error** error);
/* A file of `size` bytes that `read` gives, front to back, when the container is
 * written; fewer bytes fail the container (KELX_READ_FAILED, naming the file). The
 * caller keeps `read` and `user` working until the writer is finished or closed. */
KELX_C_API int kelx_writer_add_source(kelx_writer* writer, const char* path, uint64_t size, kelx_read_fn read,
                                      void* user, kelx_error** error);

#ifdef __cplusplus
}
#endif

#endif
