/*
 * The exception handler turns any exception into a 500 plain-text answer, and the error handler
 * fills in bodies only for the library's bare error answers.
 */
#include "server/error_handlers.h"

#include <cstdio>
#include <string>

void handle_http_exception(const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string what = "Unknown Exception";
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }

    char text[512];
    // snprintf cuts a long exception text so that the whole message fits 511 characters plus the
    // terminator.
    std::snprintf(text, sizeof text, "500 Internal Server Error\n%s", what.c_str());
    res.status = 500;
    res.set_content(text, "text/plain");
}

httplib::Server::HandlerResponse handle_http_error(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    if (res.status == 400) {
        res.set_content("Invalid request", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (res.status == 500) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    // Every other bodiless status, such as 403 or 405, is answered as 404.
    res.status = 404;
    res.set_content("File Not Found (" + req.path + ")", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
}
