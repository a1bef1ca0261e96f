#include "pravol/Fits.hpp"

namespace pravol {
namespace internal {

std::mutex fits_mutex;

}  // namespace internal
}  // namespace pravol
