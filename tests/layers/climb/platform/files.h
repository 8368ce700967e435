#pragma once
// The ground layer reaching up: a fault of its own.

#include "http/http.h"
#include "platform/result.h"
