// ViewAssets.h - the page of `tavlex view` and its scripts, built into the binary (the page, its
// script and style from web/, three.js and its orbit controls from Debian's libjs-three), so the
// tool needs no file at run time.
#ifndef TAVLEX_TOOL_VIEW_ASSETS_H
#define TAVLEX_TOOL_VIEW_ASSETS_H

#include <cstddef>
#include <string>

namespace tavlexview {

struct ViewAsset {
    const char* path;        // as requested, e.g. "/" or "/view.js"
    const char* contentType; // with its charset
    const unsigned char* data;
    size_t size;
};

// The asset served at `path`, or null.
const ViewAsset* FindViewAsset(const std::string& path);

} // namespace tavlexview

#endif // TAVLEX_TOOL_VIEW_ASSETS_H
