#include "extraction_run.h"

// Arguments are ignored: every run does the same thing with the same files.
int main()
{
    return runExtraction();
}
