// Lives in a shared library: the exception crosses from it into the program.
#include <stdexcept>
#include <string>

int checked_square(int n) {
  if (n > 5)
    throw std::out_of_range("too big: " + std::to_string(n));
  return n * n;
}
