#pragma once
// The engine's file name and the installer to name when it is missing,
// which differ by platform.

extern const char engineFileName[];
extern const char engineMissingText[];
