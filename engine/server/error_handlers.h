// The HTTP library's exception and error handlers: the plain-text answers for failures that no
// route handler composed itself.
#pragma once

#include <exception>

#include <httplib.h>

// A route handler left by exception: 500 "text/plain" with "500 Internal Server Error", a line
// feed and the exception text ("Unknown Exception" for anything that is no standard exception),
// cut to fit 512 bytes with the terminator.
void handle_http_exception(const httplib::Request& req, httplib::Response& res, std::exception_ptr error);

// Called for every answer of status 400 or more before it is written. Answers that carry a body
// were composed by a handler and stay as they are; the library's own bare error answers get
// "Invalid request" (400), stay unchanged (500), or become 404 "File Not Found (<path>)".
httplib::Server::HandlerResponse handle_http_error(const httplib::Request& req, httplib::Response& res);
