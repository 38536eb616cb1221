#pragma once
// An owned file descriptor, closed on destruction (base's, under winport's name).

#include "base/unique_fd.h"

namespace quelto::winport {

using UniqueFd = base::UniqueFd;

}  // namespace quelto::winport
