#pragma once
// The route table and the router that every request goes through.

#include "http/http.h"

// Exact, case-sensitive paths; "/" takes every path no other route takes; a
// path that is not in clean form is answered with a redirect to its clean form.
void route(http::Request& req, http::Response& res);

void serveLab(http::Request& req, http::Response& res);
void serveAbout(http::Request& req, http::Response& res);
void serveIcon(http::Request& req, http::Response& res);
