/* A small but ordinary C program for the size table: reads text, counts
 * words in a hash table, prints the most frequent ones. Built with -g so it
 * carries the debug information a developer build has. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct entry {
  char *word;
  unsigned long count;
  struct entry *next;
};

static struct entry *buckets[4096];
static size_t distinct;

/* Xors each byte in before multiplying, and the product wraps modulo 2^32. The cast keeps bytes
   above 0x7f from being sign-extended. */
static unsigned hash(const char *s) {
  unsigned h = 2166136261u;
  while (*s)
    h = (h ^ (unsigned char)*s++) * 16777619u;
  return h;
}

/* Keeps its own copy of the word, because the caller reuses its buffer for the next one. */
static void add(const char *word) {
  unsigned slot = hash(word) % (sizeof buckets / sizeof buckets[0]);
  for (struct entry *e = buckets[slot]; e; e = e->next)
    if (strcmp(e->word, word) == 0) {
      e->count++;
      return;
    }
  struct entry *e = malloc(sizeof *e);
  if (!e || !(e->word = strdup(word))) {
    perror("wordfreq");
    exit(2);
  }
  e->count = 1;
  e->next = buckets[slot];
  buckets[slot] = e;
  distinct++;
}

/* Higher counts sort first; equal counts fall back to the spelling, so the output does not depend
   on bucket order. */
static int bycount(const void *a, const void *b) {
  const struct entry *x = *(struct entry *const *)a, *y = *(struct entry *const *)b;
  if (x->count != y->count)
    return x->count < y->count ? 1 : -1;
  return strcmp(x->word, y->word);
}

int wordfreq(FILE *in, FILE *out, size_t top) {
  char word[256];
  size_t len = 0;
  int c;
  while ((c = getc(in)) != EOF) {
    /* The length test leaves room for the terminator. A 256th character in a row ends the word and
       is itself dropped: 300 letters count as words of 255 and 44. */
    if (isalnum(c) && len + 1 < sizeof word) {
      word[len++] = (char)tolower(c);
    } else if (len) {
      word[len] = 0;
      add(word);
      len = 0;
    }
  }
  /* Input may end inside a word, with no separator to flush it. */
  if (len) {
    word[len] = 0;
    add(word);
  }
  /* The spare slot keeps the size above zero for input without words, where malloc(0) might return
     null and look like a failure. */
  struct entry **all = malloc((distinct + 1) * sizeof *all);
  if (!all)
    return 2;
  size_t n = 0;
  for (size_t i = 0; i < sizeof buckets / sizeof buckets[0]; ++i)
    for (struct entry *e = buckets[i]; e; e = e->next)
      all[n++] = e;
  qsort(all, n, sizeof *all, bycount);
  for (size_t i = 0; i < n && i < top; ++i)
    fprintf(out, "%7lu %s\n", all[i]->count, all[i]->word);
  free(all);
  return 0;
}

#ifndef WORDFREQ_LIBRARY
int main(int argc, char **argv) {
  size_t top = argc > 1 ? strtoul(argv[1], NULL, 10) : 10;
  return wordfreq(stdin, stdout, top);
}
#endif
