#pragma once
// The cases of a file that cannot be served, and what each platform adds to
// them (serve_file-*_test.cpp).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct OpenFailure {
  std::string name;
  std::filesystem::path path;
  int status;
  std::string body;
};

// Adds this platform's own ways to fail to `cases`, made in `dir`; what it
// returns keeps them so while it lives.
std::shared_ptr<void> platformOpenFailures(const std::filesystem::path& dir,
                                           std::vector<OpenFailure>& cases);

// Runs `body` with the rights of a plain user, so that a file's permissions
// count as they would for the user of the tool.
void asPlainUser(const std::function<void()>& body);
