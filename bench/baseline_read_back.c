/* The durable job of baseline_extract.c, with the image read back from the
 * device before the rename, the plainest way: write, sync, drop the file's
 * cached pages, read it back in 1 MiB pieces and compare, then rename and
 * sync the folder. The whole-run benchmark measures the tool against it.
 * With the argument "direct" it reads back through a second descriptor
 * opened with O_DIRECT instead of dropping the cache: the two ways that the
 * tool chose between, measured side by side. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char startTag[] = "$_IFLASH_BIOSIMG";
static const char endTag[] = "$_IFLASH_INI_IMG";
enum { tagLength = 16, marginLength = 8, pieceLength = 1 << 20, directAlignment = 4096 };

/* One piece, aligned as O_DIRECT needs. */
static _Alignas(directAlignment) char piece[pieceLength];

/* 0 when the file holds exactly the `length` bytes at `image`: whole pieces
 * are read until a short one ends the file. */
static int readBack(int file, const char* image, size_t length)
{
    size_t offset = 0;
    ssize_t count;
    do {
        count = pread(file, piece, pieceLength, (off_t)offset);
        if (count < 0 || (size_t)count > length - offset || memcmp(piece, image + offset, (size_t)count) != 0)
            return 1;
        offset += (size_t)count;
    } while (count == pieceLength);
    return offset != length;
}

int main(int argc, char** argv)
{
    int direct = argc > 1 && strcmp(argv[1], "direct") == 0;
    int in = open("./tempdir/winflash.fd", O_RDONLY);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0)
        return 1;
    size_t length = (size_t)status.st_size;
    char* data = malloc(length);
    if (data == NULL || read(in, data, length) != (ssize_t)length)
        return 1;
    close(in);

    const char* start = memmem(data, length, startTag, tagLength);
    const char* end = memmem(data, length, endTag, tagLength);
    if (start == NULL || end == NULL || start + tagLength + marginLength >= end - marginLength)
        return 1;
    const char* imageStart = start + tagLength + marginLength;
    size_t imageLength = (size_t)(end - marginLength - imageStart);

    int out = open("BIOSRom.bin.tmp", O_RDWR | O_CREAT | O_EXCL, 0666);
    if (out < 0 || write(out, imageStart, imageLength) != (ssize_t)imageLength || fdatasync(out) != 0)
        return 1;
    int reader = out;
    if (direct)
        reader = open("BIOSRom.bin.tmp", O_RDONLY | O_DIRECT);
    else if (posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED) != 0)
        return 1;
    if (reader < 0 || readBack(reader, imageStart, imageLength) != 0 || (direct && close(reader) != 0) ||
        close(out) != 0 || rename("BIOSRom.bin.tmp", "BIOSRom.bin") != 0)
        return 1;
    int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (folder < 0 || fsync(folder) != 0 || close(folder) != 0)
        return 1;
    free(data);
    return 0;
}
