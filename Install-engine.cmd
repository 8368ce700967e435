@echo off
rem Installs the upscaling engine (realesrgan-ncnn-vulkan for Windows, with its
rem DLLs and models) into the folder "engine" beside this script. The download
rem is refused unless its SHA-256 matches the value pinned here. Uses only the
rem curl.exe, tar.exe and certutil.exe that Windows 10 and later ship.
setlocal EnableExtensions DisableDelayedExpansion

set "ZIP_URL=https://github.com/xinntao/Real-ESRGAN/releases/download/v0.2.5.0/realesrgan-ncnn-vulkan-20220424-windows.zip"
set "ZIP_SHA256=abc02804e17982a3be33675e4d471e91ea374e65b70167abc09e31acb412802d"
set "ZIP_SIZE=45474481"
set "DEST=%~dp0engine"
set "SYS=%SystemRoot%\System32"
set "WORK="

call :install
set "RC=%ERRORLEVEL%"
if defined WORK if exist "%WORK%\" rmdir /s /q "%WORK%"
if not "%RC%"=="0" >&2 echo Install-engine: the engine was not installed.
exit /b %RC%

:install
if not exist "%DEST%\realesrgan-ncnn-vulkan.exe" goto fetch
if not exist "%DEST%\models\realesrgan-x4plus.param" goto fetch
if not exist "%DEST%\models\realesrgan-x4plus.bin" goto fetch
echo Install-engine: the engine is already installed in "%DEST%".
exit /b 0

:fetch
for %%T in (curl.exe tar.exe certutil.exe) do if not exist "%SYS%\%%T" (
  >&2 echo Install-engine: %%T is missing; Windows 10 version 1803 or later is needed.
  exit /b 1
)

rem A fresh work folder in the temporary directory.
:pickWork
set "WORK=%TEMP%\nalumir-engine-%RANDOM%%RANDOM%"
if exist "%WORK%" goto pickWork
mkdir "%WORK%\unpacked" || exit /b 1
set "ZIP=%WORK%\engine.zip"

echo Install-engine: downloading %ZIP_URL%
"%SYS%\curl.exe" --fail --location --retry 3 --silent --show-error --output "%ZIP%" "%ZIP_URL%"
if errorlevel 1 (
  >&2 echo Install-engine: the download failed.
  exit /b 1
)

set "GOT_SIZE="
for %%F in ("%ZIP%") do set "GOT_SIZE=%%~zF"
if "%GOT_SIZE%"=="%ZIP_SIZE%" goto sizeOk
>&2 echo Install-engine: the download has "%GOT_SIZE%" bytes instead of %ZIP_SIZE%; refused.
exit /b 1
:sizeOk
rem certutil prints a caption line, the hash and a status line; older
rem versions put blanks between the hash's bytes.
set "GOT_SHA256="
for /f "skip=1 delims=" %%H in ('%SYS%\certutil.exe -hashfile "%ZIP%" SHA256') do (
  if not defined GOT_SHA256 set "GOT_SHA256=%%H"
)
if not defined GOT_SHA256 set "GOT_SHA256=none"
set "GOT_SHA256=%GOT_SHA256: =%"
rem Kept out of parenthesised blocks: a certutil error text may hold ")".
if /i "%GOT_SHA256%"=="%ZIP_SHA256%" goto hashOk
>&2 echo Install-engine: the download's SHA-256 is "%GOT_SHA256%" instead of %ZIP_SHA256%; refused.
exit /b 1
:hashOk

"%SYS%\tar.exe" -xf "%ZIP%" -C "%WORK%\unpacked"
if errorlevel 1 (
  >&2 echo Install-engine: the archive could not be unpacked.
  exit /b 1
)
rem The engine may sit at the archive's top or in one folder below it.
set "SRC="
for /r "%WORK%\unpacked" %%F in (realesrgan-ncnn-vulkan.exe) do if exist "%%F" set "SRC=%%~dpF"
if not defined SRC goto badArchive
if not exist "%SRC%models\realesrgan-x4plus.param" goto badArchive
if not exist "%SRC%models\realesrgan-x4plus.bin" goto badArchive

rem The program goes last: the application takes its presence to mean
rem that the engine is complete.
if not exist "%DEST%\models\" mkdir "%DEST%\models" || exit /b 1
copy /y "%SRC%models\*" "%DEST%\models\" >nul || exit /b 1
if exist "%SRC%*.dll" copy /y "%SRC%*.dll" "%DEST%\" >nul || exit /b 1
copy /y "%SRC%realesrgan-ncnn-vulkan.exe" "%DEST%\" >nul || exit /b 1
echo Install-engine: the engine is installed in "%DEST%".
exit /b 0

:badArchive
>&2 echo Install-engine: the archive does not hold realesrgan-ncnn-vulkan.exe with the realesrgan-x4plus model.
exit /b 1
