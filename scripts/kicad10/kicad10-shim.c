/* Runs a KiCad 10 program (named by how this shim was called: kicad-cli,
 * pcbnew, ...) from the forky chroot. The folders that hold its inputs and
 * outputs are bind-mounted at the same absolute paths in a private mount
 * namespace, so the mounts vanish with the process. It execs the program
 * itself, so the caller's pid is the KiCad program's pid and time limits and
 * kills work.
 *
 * One small program in place of a shell script: the script started about
 * fifteen processes (unshare, mount, mkdir, chroot, env, sh) per run, which
 * cost more CPU than a short kicad-cli run itself.
 *
 * Environment: TRELVO_KICAD10_ROOT (the chroot), TRELVO_KICAD10_HOME (KiCad's
 * HOME inside it; also bound when set), TRELVO_KICAD10_CONFIG_HOME (KiCad's
 * XDG_CONFIG_HOME inside it, bound; when unset KiCad's config is under HOME). */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_BINDS 256

static const char* binds[MAX_BINDS];
static int n_binds;

static void die(const char* what, const char* arg) {
  fprintf(stderr, "kicad10-shim: %s %s: %s\n", what, arg ? arg : "", strerror(errno));
  exit(1);
}

static int is_dir(const char* p) {
  struct stat st;
  return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

static void add_bind(const char* d) {
  if (!d || !*d || strcmp(d, "/") == 0) return;
  static const char* const kernel[] = {"/proc", "/sys", "/dev"};
  for (size_t i = 0; i < sizeof kernel / sizeof *kernel; ++i) {
    const size_t n = strlen(kernel[i]);
    if (strncmp(d, kernel[i], n) == 0 && (d[n] == 0 || d[n] == '/')) return;
  }
  if (!is_dir(d)) return;
  for (int i = 0; i < n_binds; ++i)
    if (strcmp(binds[i], d) == 0) return;
  if (n_binds == MAX_BINDS) {
    fprintf(stderr, "kicad10-shim: more than %d folders to bind\n", MAX_BINDS);
    exit(1);
  }
  binds[n_binds++] = strdup(d);
}

/* The folder a path names, or for a path that does not exist yet (an output),
 * its nearest existing ancestor. */
static void add_path(const char* p, const char* cwd) {
  if (!p || !*p) return;
  char buf[PATH_MAX];
  int n = p[0] == '/' ? snprintf(buf, sizeof buf, "%s", p) : snprintf(buf, sizeof buf, "%s/%s", cwd, p);
  if (n < 0 || (size_t)n >= sizeof buf) return;
  while (!is_dir(buf) && strcmp(buf, "/") != 0) {
    char* slash = strrchr(buf, '/');
    if (!slash) return;
    if (slash == buf)
      buf[1] = 0;
    else
      *slash = 0;
  }
  add_bind(buf);
}

static int looks_like_path(const char* a) {
  const size_t n = strlen(a);
  return strchr(a, '/') || strstr(a, ".kicad_") || (n >= 4 && strcmp(a + n - 4, ".net") == 0) ||
         (n >= 5 && strcmp(a + n - 5, ".json") == 0);
}

static void mkdir_p(const char* path) {
  char buf[PATH_MAX];
  if (snprintf(buf, sizeof buf, "%s", path) >= (int)sizeof buf) die("path too long:", path);
  for (char* p = buf + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) die("cannot create", buf);
    *p = '/';
  }
  if (mkdir(buf, 0755) != 0 && errno != EEXIST) die("cannot create", buf);
}

static void bind_into(const char* root, const char* d) {
  char target[PATH_MAX];
  if (snprintf(target, sizeof target, "%s%s", root, d) >= (int)sizeof target) die("path too long:", d);
  mkdir_p(target);
  if (mount(d, target, NULL, MS_BIND | MS_REC, NULL) != 0) die("cannot bind", d);
}

int main(int argc, char** argv) {
  const char* tool = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  int first = 1;
  if (strcmp(tool, "kicad10-shim") == 0) {
    if (argc < 2) {
      fprintf(stderr, "usage: kicad10-shim <kicad-cli|pcbnew|eeschema|kicad> [args...]\n");
      return 2;
    }
    tool = argv[1];
    first = 2;
  }
  if (strchr(tool, '/') || strcmp(tool, "..") == 0 || strcmp(tool, ".") == 0) {
    fprintf(stderr, "kicad10-shim: not a program name: %s\n", tool);
    return 2;
  }

  const char* root = getenv("TRELVO_KICAD10_ROOT");
  if (!root || !*root) root = "/var/cache/kicad-trelvo/kicad10-root";
  char program[PATH_MAX];
  snprintf(program, sizeof program, "%s/usr/bin/%s", root, tool);
  if (access(program, X_OK) != 0) {
    fprintf(stderr, "kicad10-shim: %s is missing; run scripts/install-deps.sh\n", program);
    return 127;
  }

  /* KiCad writes its settings under HOME: never let that be the host's profile. */
  const char* home_set = getenv("TRELVO_KICAD10_HOME");
  const char* k_home = home_set && *home_set ? home_set : "/var/lib/kicad-trelvo-home";

  char cwd[PATH_MAX];
  const char* pwd = getenv("PWD");
  if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "/");
  /* The shell's own name for the folder, when it is one: relative paths and the
   * folder KiCad starts in read as the caller wrote them. */
  struct stat a, b;
  if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(cwd, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino && strlen(pwd) < sizeof cwd)
    snprintf(cwd, sizeof cwd, "%s", pwd);

  add_bind("/tmp");
  add_bind(cwd);
  add_bind(getenv("TMPDIR"));
  if (home_set && *home_set) add_bind(home_set);
  const char* config_set = getenv("TRELVO_KICAD10_CONFIG_HOME");
  if (config_set && config_set[0] == '/') add_bind(config_set);
  for (int i = first; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-') {
      const char* eq = strchr(arg, '=');
      if (eq) add_path(eq + 1, cwd);
    } else if (looks_like_path(arg)) {
      add_path(arg, cwd);
    }
  }

  if (unshare(CLONE_NEWNS) != 0) die("cannot make a mount namespace", NULL);
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) die("cannot make mounts private", NULL);
  char target[PATH_MAX];
  snprintf(target, sizeof target, "%s/proc", root);
  if (mount("proc", target, "proc", 0, NULL) != 0) die("cannot mount", target);
  bind_into(root, "/dev");
  for (int i = 0; i < n_binds; ++i) bind_into(root, binds[i]);
  snprintf(target, sizeof target, "%s%s", root, k_home);
  mkdir_p(target);

  if (chroot(root) != 0) die("cannot enter", root);
  if (chdir(cwd) != 0 && chdir("/") != 0) die("cannot change folder to /", NULL);
  static const char* const unset[] = {"TRELVO_SHIM_INNER", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                      "XDG_STATE_HOME"};
  for (size_t i = 0; i < sizeof unset / sizeof *unset; ++i) unsetenv(unset[i]);
  setenv("HOME", k_home, 1);
  if (config_set && config_set[0] == '/') setenv("XDG_CONFIG_HOME", config_set, 1);

  char inner[PATH_MAX];
  snprintf(inner, sizeof inner, "/usr/bin/%s", tool);
  char** args = calloc((size_t)(argc - first + 2), sizeof *args);
  if (!args) die("out of memory", NULL);
  args[0] = inner;
  for (int i = first; i < argc; ++i) args[i - first + 1] = argv[i];
  execv(inner, args);
  die("cannot run", inner);
  return 127;
}
