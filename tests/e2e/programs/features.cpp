// C++: static constructors and destructors, exceptions across functions,
// thread-local storage seen from two threads, and the standard library.
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
// Must stay above the registrars: it is then constructed before them and destroyed after them, and
// both their constructors and destructors use it.
std::vector<std::string> order;

struct Registrar {
  explicit Registrar(const char *name) { order.push_back(name); }
  // Nothing removes names, so both lines at exit read "destroy 2".
  ~Registrar() { std::printf("destroy %zu\n", order.size()); }
};
Registrar first("first"), second("second");

thread_local int counter = 40;
thread_local std::string tag = "main";

int risky(int n) {
  if (n > 2)
    throw std::out_of_range("n=" + std::to_string(n));
  return n * 2;
}
} // namespace

int main() {
  for (const auto &s : order)
    std::printf("ctor %s\n", s.c_str());
  // Inputs 3 and 4 throw, so the exit status is 2.
  int caught = 0;
  for (int i = 0; i < 5; i++) {
    try {
      std::printf("risky %d\n", risky(i));
    } catch (const std::out_of_range &e) {
      std::printf("caught %s\n", e.what());
      caught++;
    }
  }
  counter += 2;
  // The worker gets its own counter, starting at 40, so it prints 140 while main still prints 42.
  std::thread t([] {
    counter += 100;
    tag = "worker";
    std::printf("thread %s %d\n", tag.c_str(), counter);
  });
  t.join();
  std::printf("after join %s %d\n", tag.c_str(), counter);
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  for (const auto &[k, v] : m)
    std::printf("%s=%d ", k.c_str(), v);
  std::printf("\n");
  return caught;
}
