// print_stamp PATH
// Prints the stamp that the tool's host calls give the file at PATH: its
// length, and its times of last write and last change, on one line.

#include "host_files.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: print_stamp PATH\n", stderr);
        return 2;
    }
    const HostFile file = openForReading(argv[1]);
    FileStamp stamp;
    if (file == noFile || !readRegularFileStamp(file, stamp)) {
        std::fprintf(stderr, "cannot stamp %s\n", argv[1]);
        return 1;
    }
    closeInput(file);
    std::cout << stamp.length << " " << stamp.modified << " " << stamp.changed << std::endl;
    return 0;
}
