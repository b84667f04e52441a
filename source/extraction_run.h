#pragma once

// One run of the tool: load the flash data file, find the two tags, write
// the image that lies between them.

#include "package_files.h"

#include <string>

// Built into the program; nothing at run time changes them.
struct RunSettings {
    std::string inputPath;
    std::string outputPath;
    std::string startPattern;
    std::string endPattern;
};

RunSettings makeRunSettings();

// Finds the image in `package`, reports where it starts and writes it to
// `settings.outputPath`. True when the image was written.
bool extractImage(const PackageBuffer& package, const RunSettings& settings);

// The whole run, from the banner to the exit status: 0 when the image was
// written, 1 otherwise.
int runExtraction();
