// The one error every loader throws: a file that cannot be loaded.
#pragma once

#include <stdexcept>

namespace nerk {

// A file that cannot be loaded; what() is the one line to print.
class LoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace nerk
