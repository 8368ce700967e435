#pragma once
// A status header that reaches up into the jobs and out of its folder: two
// faults for the layer check to find.

#include "../server/routes.h"
#include "jobs/upload.h"
#include "platform/files.h"
#include "status/json.h"
