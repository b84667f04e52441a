# What the shared-folder tests' guest scripts say of a run, sourced by them:
# the tool's output as "@@tool" lines, then
#   @@share MOUNT N STATUS IMAGE-MD5|unreadable|none LEFT-OVERS|clean
# and the image goes, so that the next run finds the folder as it was. On
# 7.2's SMB client an image can be listed and yet not open.
report_run() {
    image=none
    if [ -e BIOSRom.bin ]; then
        image=$(md5sum BIOSRom.bin) && image=${image%% *} || image=unreadable
    fi
    left=$(ls -A | grep -v -x -e tempdir -e BIOSRom.bin | tr '\n' ' ')
    rm -f BIOSRom.bin
    sed 's/^/@@tool /' /tmp/tool.out
    echo "@@share $1 $2 $3 $image ${left:-clean}"
}
