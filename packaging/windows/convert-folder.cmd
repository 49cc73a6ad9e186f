@echo off
rem Converts every .ksf recording of a folder into one multi-page TIFF file
rem per recording, written beside it. Drop the folder onto this file in
rem Explorer, or run:  convert-folder.cmd "D:\recordings\run 1"
rem Further options of ksf2tiff.exe may follow the folder (see README.md).
setlocal
if "%~1"=="" (
    echo Drop a folder with .ksf recordings onto convert-folder.cmd,
    echo or run: convert-folder.cmd "D:\recordings\run 1"
    pause
    exit /b 2
)
set "folder=%~1"
shift
set "more="
:options
if "%~1"=="" goto run
set more=%more% %1
shift
goto options
:run
"%~dp0ksf2tiff.exe" --dir="%folder%" --mode=stack%more%
set code=%ERRORLEVEL%
echo.
if "%code%"=="0" (
    echo ksf2tiff finished without errors ^(exit code 0^).
) else (
    echo ksf2tiff finished with exit code %code%: see the messages above and README.md.
)
pause
exit /b %code%
