#pragma once
// POST "/up": one photo in, the engine's ×4 PNG out.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

inline constexpr std::uint64_t maxPixels = 24000000;
inline constexpr std::size_t outputTailLines = 30;
// A job's folder in the temporary folder: this and a random number.
inline constexpr std::string_view jobFolderPrefix = "nalumir-";

void up(http::Request& req, http::Response& res);

// What the answer says when the upload is refused before the engine runs.
inline constexpr std::string_view postRequiredText = "POST required";
inline constexpr std::string_view busyText = "Обработка уже идёт";
inline constexpr std::string_view notJpegOrPngText = "Use JPG or PNG";
inline constexpr std::string_view unsupportedModeText = "Unsupported mode";
// The photo is no JPEG or PNG after all, or has more than maxPixels pixels.
inline constexpr std::string_view badPhotoText = "Неверный формат или более 24 МП";
// The photo's data ends before its picture does, or holds more than it.
inline constexpr std::string_view damagedPhotoText =
    "Снимок повреждён: его данные обрываются раньше изображения или не сходятся с ним. "
    "Откройте его в другой программе и сохраните заново.";
// The photo is a JPEG of arithmetic coding, which browsers show but the
// decoders here (and the engine's) cannot read.
inline constexpr std::string_view arithmeticPhotoText =
    "Снимок сжат арифметическим кодированием JPEG, которое здесь не читается. "
    "Сохраните его заново как обычный JPEG или как PNG.";

// What the answer says when the engine's run gave no usable result; the
// engine's last lines follow on lines of their own.
inline constexpr std::string_view noResultText = "Движок завершился, не записав результат.";
inline constexpr std::string_view unreadablePhotoText =
    "Движок не смог прочитать снимок: файл повреждён или записан в форме, которую движок не "
    "читает.";
inline constexpr std::string_view incompleteResultText =
    "Движок записал неполный или повреждённый PNG.";
inline constexpr std::string_view wrongSizeResultText = "Результат движка не того размера:";
inline constexpr std::string_view blackResultText =
    "Движок вернул полностью чёрное изображение. Попробуйте другой GPU или фрагмент поменьше.";
inline constexpr std::string_view transparentResultText =
    "Движок вернул полностью прозрачное изображение. Попробуйте другой GPU или фрагмент поменьше.";
// The answer when memory ran out even at the smallest tile, followed by
// that tile ("… Фрагмент: 128.", the board's last line too) and, on lines of
// their own, the engine's last lines.
inline constexpr std::string_view cpuMemoryText =
    "Не хватило памяти компьютера даже при самом маленьком фрагменте. Закройте другие "
    "программы или уменьшите снимок. Фрагмент:";
inline constexpr std::string_view gpuMemoryText =
    "Не хватило памяти GPU даже при самом маленьком фрагменте. Фрагмент:";
// The line after a failure on a GPU chosen by number: what else can run the job.
inline constexpr std::string_view otherDeviceText =
    "Видеокарта не справилась. Выберите «Авто» или процессор и запустите снова.";

// Whether an engine line says that the GPU's memory ran out.
bool saysOutOfGpuMemory(std::string_view line);

// The client's file name from its last "." on, lower-cased; empty when no
// dot stands after the last path separator.
std::string uploadExtension(std::string_view fileName);

// The engine's tile size: the field when it is one the real engine takes
// (gpuEngineTiles), else 0.
int tileRule(std::string_view field);

// The field unchanged when it reads as a decimal integer from 0 to 63 or is
// "cpu" (our engine), else "auto".
std::string gpuRule(std::string_view field);

// "exit status 2"; codes from 65,536 up in hexadecimal, as Windows status codes read.
std::string exitStatusText(std::uint32_t code);
