// The page's files, built into boardsim (the build turns sim/web/assets/*
// into a table, see embed_assets.cmake): the server never reads a file.
#pragma once

#include <span>
#include <string_view>

namespace sim::web {

struct Asset {
    std::string_view path; // "index.html", "app.js"...
    std::string_view type; // its Content-Type
    std::string_view body;
};

std::span<const Asset> assets();

} // namespace sim::web
