#pragma once
// The route table and the router that every request goes through.

#include <cstdint>

#include "http/http.h"

// Exact, case-sensitive paths; "/" takes every path no other route takes; a
// path that is not in clean form is answered with a redirect to its clean form.
// In front of the routes: a Host, Origin or Sec-Fetch-Site header sent more
// than once gets 400; a request must name this listener as its Host
// (127.0.0.1 or localhost at `port`), else 421; the routes that run the
// engine or show the board refuse, with 403, what a browser marks as sent
// by another site or origin. Every answer carries nosniff.
void route(std::uint16_t port, http::Request& req, http::Response& res);

void serveLab(http::Request& req, http::Response& res);
void serveAbout(http::Request& req, http::Response& res);
void serveIcon(http::Request& req, http::Response& res);
// GET "/status": the board as JSON, written after the board's lock is
// released, so that a slow reader never stalls the job.
void snapshot(http::Request& req, http::Response& res);
