/* A program no compiler lays out by itself: crafted.ld makes its last
 * loadable segment read-only or read-execute and ends it in zeros (the
 * layout loaders mishandle once those zeros are cut, so paring keeps them),
 * with or without a writable bss-only segment above it. No C library: raw
 * system calls, so the file holds nothing but these segments. It reads
 * every zero of the tail, writes to the bss segment when there is one,
 * prints what it found and its own /proc/self/maps. */
#define SYS_read 0
#define SYS_write 1
#define SYS_open 2
#define SYS_close 3
#define SYS_exit_group 231

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

__attribute__((section(".tail"), used)) const char tail_marker[8] = "TAIL";
extern const volatile unsigned char tail_zeros[], tail_end[];
#ifdef RW_ABOVE
static volatile unsigned char scratch[8192];
#endif

static void put(const char *s, long n) { sys3(SYS_write, 1, (long)s, n); }
static void puts_(const char *s) {
  long n = 0;
  while (s[n])
    n++;
  put(s, n);
}
static void putnum(unsigned long v) {
  char b[24];
  int i = sizeof b;
  do
    b[--i] = '0' + v % 10;
  while (v /= 10);
  put(b + i, sizeof b - i);
}

__attribute__((used)) void cmain(void) {
  unsigned long sum = 0, n = tail_end - tail_zeros;
  for (unsigned long i = 0; i < n; i++)
    sum += tail_zeros[i];
  puts_("marker ");
  puts_(tail_marker);
  puts_(", ");
  putnum(n);
  puts_(" tail bytes, sum ");
  putnum(sum);
  puts_("\n");
#ifdef RW_ABOVE
  for (unsigned long i = 0; i < sizeof scratch; i++)
    scratch[i] = (unsigned char)i;
  sum = 0;
  for (unsigned long i = 0; i < sizeof scratch; i++)
    sum += scratch[i];
  puts_("bss written, sum ");
  putnum(sum);
  puts_("\n");
#endif
  char buf[4096]; /* on the stack: without RW_ABOVE there is no writable segment */
  puts_("@@maps\n");
  long fd = sys3(SYS_open, (long)"/proc/self/maps", 0, 0);
  if (fd >= 0) {
    long r;
    while ((r = sys3(SYS_read, fd, (long)buf, sizeof buf)) > 0)
      put(buf, r);
    sys3(SYS_close, fd, 0, 0);
  }
  sys3(SYS_exit_group, 0, 0, 0);
}

__asm__(".globl _start\n_start:\n\txor %ebp, %ebp\n\tand $-16, %rsp\n\tcall cmain\n\thlt\n");
