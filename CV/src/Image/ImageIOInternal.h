// Shared by the ImageIO sources only.
#pragma once

#include "AR/CV/Image/ImageIOUtil.h"
#include "AR/Common/Path.h"

namespace AR {
namespace CV {
namespace ImageIO {

// A path record that names the path's own text; nothing is copied, so it
// lives no longer than the path.
inline ARFilePath pathRecord(const Common::Path& path) {
    ARFilePath record;
    record.name = const_cast<char*>(path.c_str());
    record.data = nullptr;
    return record;
}

} // namespace ImageIO
} // namespace CV
} // namespace AR
