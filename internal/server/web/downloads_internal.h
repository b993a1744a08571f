// Helpers shared by the download files of the website, not part of its
// interface.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

namespace qv::web {

class handler;
class downloadsFrame;

// The website's handler as the frame of the download routes.
std::shared_ptr<downloadsFrame> downloadsFrameOf(std::shared_ptr<handler> h);

// Opens the release file name of dir for reading without waiting on a pipe,
// following a link only when it leads to a file beneath dir (never for
// SHA256SUMS), and checks with fstat that it is a regular file.
// The descriptor, or -1 with *err set (EINVAL for a file that is not
// regular, EXDEV for a link that leads out of dir). Blocking: run it on the blocking pool.
int openReleaseFile(const std::string& dir, const std::string& name, struct stat* st, int* err);

}  // namespace qv::web
