@echo off
rem Brindlecast @PROJECT_VERSION@, for Explorer: runs brindlecast.exe, the one
rem beside this file, in a BIOS update package's folder, says how the run
rem ended and waits for a key, so that the window stays until it is read.
rem Double-clicked beside "tempdir", it runs in its own folder; with a
rem package's folder dropped on it, in that folder. In a console:
rem     run-brindlecast.cmd [PACKAGE-FOLDER]
rem Its exit status is the tool's, or 1 when it could not start the tool.

rem The paths as given, read while "!" means nothing; values go in quotes, so
rem that "&" and parentheses in them stay plain letters.
setlocal DisableDelayedExpansion
set "own_folder=%~dp0."
set "tool=%~dp0brindlecast.exe"
set "argument=%~1"

rem Explorer starts this file as  cmd /c ""LAUNCHER" ARGUMENTS"  and quotes a
rem dropped path only when it holds a space, so cmd cuts one like C:\R&D at
rem its "&" before this file runs. The command line that started cmd still
rem holds it whole: the text after this file's name and a space, less the
rem quotes, is taken when it names a folder. Several dropped items fall back
rem to the first. A variable that may be undefined takes no ":" modifier:
rem cmd would leave the text after the colon.
set "line=%cmdcmdline:"=%"
rem Wine's cmd, which has no such variable, leaves a quote there.
set "line=%line:"=%"
call set "dropped=%%line:*%~nx0 =%%"
set "folder=%argument%"
if not defined folder set "folder=%own_folder%"
set "cut_off="
if defined dropped if exist "%dropped%\*" if not "%dropped%"=="%argument%" set "cut_off=yes"
if defined cut_off set "folder=%dropped%"

setlocal EnableDelayedExpansion
title Brindlecast
if not exist "!tool!" goto no_tool
if not exist "!folder!\*" goto not_a_folder
pushd "!folder!"
if not exist "tempdir\*" goto no_tempdir

echo Package folder: !cd!
echo.
"!tool!"
set "status=!errorlevel!"
echo.
if "!status!"=="0" (
  echo Exit status 0: the image is written to BIOSRom.bin in !cd!
) else if "!status!"=="1" (
  echo Exit status 1: failed, see the message above.
) else (
  echo Exit status !status!: brindlecast.exe ended otherwise: Ctrl-C, or it could not run.
)
popd
goto finish

:no_tool
>&2 echo Not found: !tool!
>&2 echo Keep this file beside brindlecast.exe.
set "status=1"
goto finish

:not_a_folder
>&2 echo Not a folder: !folder!
>&2 echo Drop the package's folder on this file, the folder that holds "tempdir".
set "status=1"
goto finish

:no_tempdir
>&2 echo There is no folder "tempdir" in !cd!
>&2 echo Put this file beside "tempdir", or drop the package's folder on it.
popd
set "status=1"

:finish
echo.
pause
rem What cmd cut off a dropped path must not run as a command of its own.
if defined cut_off exit !status!
exit /b !status!
