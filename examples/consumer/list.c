/* Lists a kel container, one line per entry as "kel-x l" prints it, through the C
 * interface. */
#include <stdio.h>
#include <stdlib.h>

#include <kelx/c.h>

/* Exits with 2 for a wrong argument count, 1 when opening, reading an entry or verifying fails,
   and 0 otherwise. */
int main(int argc, char** argv)
{
    kelx_reader* reader = NULL;
    kelx_error* error = NULL;
    if (argc != 2) {
        fprintf(stderr, "usage: list CONTAINER\n");
        return 2;
    }
    if (kelx_reader_open(&reader, argv[1], &error) < 0) {
        /* The path and reason are read out of `error`, so it is freed only after this line is
           printed. */
        fprintf(stderr, "%s: %s (%s)\n", kelx_error_path(error), kelx_message(kelx_error_code(error)),
                kelx_error_reason(error));
        kelx_error_free(error);
        return 1;
    }
    for (size_t i = 0; i < kelx_reader_count(reader); ++i) {
        kelx_stat stat = {.struct_size = sizeof(kelx_stat)};
        char* path = NULL;
        char* shown = NULL;
        /* Asks for the length alone; the buffer then gets one byte more for the ending zero, so a
           6-byte path takes 7. */
        const size_t length = kelx_reader_path(reader, i, NULL, 0);
        if (kelx_reader_stat(reader, i, &stat, NULL) < 0 || !(path = malloc(length + 1)))
            return 1;
        kelx_reader_path(reader, i, path, length + 1);
        shown = kelx_listable(path, length);
        if (stat.folder)
            printf("-\t%s/\n", shown);
        else
            printf("%u\t%s\n", (unsigned)stat.size, shown);
        kelx_free(shown);
        free(path);
    }
    /* Kept in a variable because the reader is closed before the result becomes the exit status. */
    const int verified = kelx_reader_verify(reader, NULL);
    kelx_reader_close(reader);
    return verified < 0;
}
