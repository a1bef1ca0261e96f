#include "pravol/Fits.hpp"

namespace pravol {
namespace internal {

std::mutex fits_mutex;

std::string fits_disk_name(const std::string& path) {
    return !path.empty() && path[0] == '~' ? "./" + path : path;
}

}  // namespace internal
}  // namespace pravol
