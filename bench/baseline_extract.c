/* The same job as brindlecast, done the plainest way with raw system calls:
 * one read of the whole file, memmem for both tags, one write of the image
 * to a temporary file, a sync, close, rename, and a sync of the folder so
 * that the new name lasts too. The whole-run benchmark measures the tool
 * against it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char startTag[] = "$_IFLASH_BIOSIMG";
static const char endTag[] = "$_IFLASH_INI_IMG";
enum { tagLength = 16, marginLength = 8 };

int main(void)
{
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

    int out = open("BIOSRom.bin.tmp", O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (out < 0 || write(out, imageStart, imageLength) != (ssize_t)imageLength || fdatasync(out) != 0 ||
        close(out) != 0 || rename("BIOSRom.bin.tmp", "BIOSRom.bin") != 0)
        return 1;
    int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (folder < 0 || fsync(folder) != 0 || close(folder) != 0)
        return 1;
    free(data);
    return 0;
}
