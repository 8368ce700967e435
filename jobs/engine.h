#pragma once
// Where the engine lives: the folder "engine" beside the executable.

#include <filesystem>
#include <string_view>

// The folder of the running executable; set once at start.
const std::filesystem::path& appDir();
void setAppDir(std::filesystem::path dir);

std::filesystem::path engineDir();   // appDir/engine
std::filesystem::path enginePath();  // the engine program in engineDir
std::filesystem::path modelsDir();   // engineDir/models

// The answer when the engine is missing, naming this platform's installer.
std::string_view engineMissingMessage();
