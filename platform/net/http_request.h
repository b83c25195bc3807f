// One HTTP request as a server reads it and the answer it gives: the plain records both servers'
// handlers see (the control plane's, behind Beast, and the relay's own sockets). Plain data, any
// thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vq {

struct ServerRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::string path;                            // percent-decoded path
    std::map<std::string, std::string> query;    // percent-decoded parameters
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string remote_address;

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::string param(const std::string& name) const {
        auto it = query.find(name);
        return it == query.end() ? std::string() : it->second;
    }
};

struct ServerResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace vq
