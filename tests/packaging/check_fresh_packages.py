#!/usr/bin/env python3
"""Fails when the build, the demo or the tests need something that a fresh
Debian machine would not get from ./run's package lists.

A fresh machine has only the packages that ./run installs, with their
dependencies, and the Essential ones. For each of ./run's two lists (PACKAGES
for the build and every test, DEMO_PACKAGES for the demo alone) this
configures the project into a scratch directory as that command does, takes
every file CMake found outside the source and build trees (libraries,
headers, pkg-config modules, programs, the compilers), adds every program the
tests, benchmarks, tools or examples start by name, asks dpkg which package
holds each, and checks that package is in the list's dependency closure.

  check_fresh_packages.py SOURCE_DIR [--run FILE] [--list PACKAGES|DEMO_PACKAGES]

--run reads the lists from another copy of ./run (the test's own fixtures);
--list checks one list only. Exit 0 when every need is met, 1 with one line
per unmet need, 2 when the check itself cannot run (no apt lists, no dpkg).
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

# What each list must cover: the CMake options its command configures with,
# and where the programs it starts are named.
LISTS = {
    "PACKAGES": {
        "options": ["-DVEXIL_BUILD_TESTS=ON", "-DVEXIL_BUILD_BENCH=ON"],
        "sources": ["tests", "bench", "tools", "examples", "docs", "README.md"],
    },
    "DEMO_PACKAGES": {
        "options": ["-DVEXIL_BUILD_TESTS=OFF", "-DVEXIL_BUILD_BENCH=OFF"],
        "sources": ["tools/demo.py", "examples"],
    },
}

SOURCE_SUFFIXES = (".cpp", ".h", ".py", ".js", ".sh", ".txt", ".cmake", ".md")


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def read_lists(run_file):
    # Comments first: a parenthesis in one must not end a list.
    text = re.sub(r"(^|\s)#.*", r"\1", open(run_file).read())
    lists = {}
    for name in LISTS:
        found = re.search(r"^%s=\((.*?)\)" % name, text, re.S | re.M)
        if found:
            lists[name] = re.findall(r"[a-z0-9][a-z0-9.+-]+", found.group(1))
    return lists


def closure(packages):
    """The packages themselves and everything they depend on."""
    names = set(packages)
    out = run("apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
              "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *packages)
    if out.returncode != 0:
        raise RuntimeError("apt-cache depends failed (run apt-get update?): " + out.stderr.strip())
    for line in out.stdout.splitlines():
        line = line.strip().lstrip("|")
        name = line.split(":", 1)[1].strip() if ":" in line else line
        name = name.strip("<>").split(":")[0]
        if name:
            names.add(name)
    return names


def essential():
    """What every Debian system has, whatever was installed."""
    out = run("dpkg-query", "-W", "-f", "${Package} ${Essential} ${Priority}\n")
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2 and (parts[1] == "yes" or parts[-1] == "required"):
            names.add(parts[0])
    return names


def owner(path):
    """The package that holds path, or None."""
    candidates = [path, os.path.realpath(path)]
    # merged /usr: dpkg may know /usr/bin/x as /bin/x
    candidates += [c[len("/usr"):] for c in list(candidates) if c.startswith("/usr/")]
    for candidate in candidates:
        out = run("dpkg", "-S", candidate)
        for line in out.stdout.splitlines():
            if line.startswith("diversion by") or ":" not in line:
                continue
            return line.split(":", 1)[0].split(",")[0].strip()
    return None


def configured_needs(source, options, scratch):
    """Every outside file the configure step found, by what found it."""
    build = os.path.join(scratch, "build")
    out = run("cmake", "-S", source, "-B", build, "-G", "Ninja", *options)
    needs = {}
    if out.returncode != 0:
        needs["cmake configure (%s)" % " ".join(options)] = ("", out.stderr.strip()[-400:])
        return needs
    cache = {}
    for line in open(os.path.join(build, "CMakeCache.txt"), errors="replace"):
        found = re.match(r"^([A-Za-z0-9_.+-]+):[A-Z]+=(.*)$", line.strip())
        if found:
            cache[found.group(1)] = found.group(2)
    optional = optional_finds(source)
    for key, value in sorted(cache.items()):
        if any(key == name or key.startswith(name + "_") for name in optional):
            continue
        for path in value.split(";"):
            if not re.match(r"^/(usr/|s?bin/|lib)", path) or not os.path.isfile(path):
                continue
            if path.startswith(source + "/") or path.startswith(scratch + "/"):
                continue
            needs["%s (%s)" % (key, path)] = (path, None)
    # pkg-config modules are found through their .pc files; only those this
    # configuration asked for.
    for text in cmake_texts(source):
        for prefix, mods in re.findall(r"pkg_check_modules\(\s*(\w+)\s+([^)]*)\)", text):
            if "__pkg_config_checked_" + prefix not in cache:
                continue
            for mod in mods.split():
                mod = re.split(r"[<>=]", mod)[0]
                if mod in ("REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL") or mod.startswith("vexil"):
                    continue
                pc = run("pkg-config", "--path", mod).stdout.strip()
                needs["pkg-config %s" % mod] = (pc, None if pc else "no such module here")
    return needs


def optional_finds(source):
    """Cache names of what the build looks for but does without."""
    names = set()
    for text in cmake_texts(source):
        for var, rest in re.findall(r"find_program\(\s*(\w+)([^)]*)\)", text):
            if "REQUIRED" not in rest:
                names.add(var)
        for package, rest in re.findall(r"find_package\(\s*(\w+)([^)]*)\)", text):
            if "REQUIRED" not in rest:
                names.update({package, package.upper()})
    return names


def cmake_texts(source):
    for path in glob.glob(os.path.join(source, "**", "CMakeLists.txt"), recursive=True) + \
            glob.glob(os.path.join(source, "cmake", "*.cmake")):
        rel = os.path.relpath(path, source)
        if "node_modules" in rel or rel.startswith("build"):
            continue
        yield open(path, errors="replace").read()


# A program started by name: the first word of an argument vector, or of a
# command line handed to exec, spawn, subprocess or CTest.
PROGRAM_PATTERNS = [
    r'exec[lv]p?e?\(\s*"([a-z][\w.+-]*)"',
    r'posix_spawnp\([^,]*,\s*"([a-z][\w.+-]*)"',
    r'(?:RunCommand|RunChild|RunAsOwner|Spawn\w*)\(\s*\{\s*"([a-z][\w.+-]*)"',
    r'ChildProcess::Run\(\s*"((?:/usr)?/s?bin/[\w.+-]+|[a-z][\w.+-]*)"',
    r'std::vector<std::string>\s*\w+\s*\{\s*"([a-z][\w.+-]*)"',
    r'(?:subprocess\.\w+|Popen|check_output|check_call)\(\s*\[\s*["\']([a-z][\w.+-]*)["\']',
    r'(?:spawn|spawnSync|execFile|execFileSync)\(\s*["\']([a-z][\w.+-]*)["\']',
    r'add_test\([^)]*?COMMAND\s+([a-z][\w.+-]*)\s',
]
# Programs named by their absolute path.
ABSOLUTE_PATTERN = r'["\'](/(?:usr/)?(?:s?bin|lib/postgresql/[^/"\']+/bin)/[\w.+-]+)["\']'


def started_programs(source, roots):
    names = {}
    files = []
    for root in roots:
        path = os.path.join(source, root)
        if os.path.isfile(path):
            files.append(path)
        for dirpath, dirnames, filenames in os.walk(path):
            dirnames[:] = [d for d in dirnames if d != "node_modules"]
            files += [os.path.join(dirpath, f) for f in filenames if f.endswith(SOURCE_SUFFIXES)]
    for path in files:
        text = open(path, errors="replace").read()
        where = os.path.relpath(path, source)
        if path.endswith(".md"):
            for name in example_commands(text):
                names.setdefault(name, where)
            continue
        for pattern in PROGRAM_PATTERNS:
            for name in re.findall(pattern, text, re.S):
                names.setdefault(name, where)
        for name in re.findall(ABSOLUTE_PATTERN, text):
            names.setdefault(name, where)
    return names


SHELL_WORDS = {"if", "then", "else", "elif", "fi", "do", "done", "for", "while", "until", "in",
               "case", "esac", "set", "export", "trap", "wait", "exit", "cd", "test", "printf",
               "echo", "read", "true", "false", "kill", "local", "return", "shift", "unset",
               "umask"}


def example_commands(text):
    """The programs the documents' tested shell examples start."""
    names = set()
    for block in re.findall(r"^```sh test\n(.*?)^```", text, re.S | re.M):
        block = re.sub(r"<<'?(\w+)'?\n.*?^\1$", "", block, flags=re.S | re.M)  # here-documents
        block = re.sub(r"'[^']*'", "''", block)
        block = re.sub(r"\$\(\([^)]*\)\)", "0", block)  # arithmetic
        block = re.sub(r"#.*", "", block)
        for part in re.split(r"[|;&\n`]|\$\(|\|\||&&", block):
            words = part.strip().lstrip("({!").split()
            while words and re.match(r"^\w+=", words[0]):
                words = words[1:]
            if words and re.match(r"^[a-z][\w.+-]*$", words[0]) and words[0] not in SHELL_WORDS:
                names.add(words[0])
    return names


def program_needs(source, roots):
    built = built_programs(source)
    needs = {}
    for name, where in sorted(started_programs(source, roots).items()):
        if os.path.basename(name) in built:
            continue
        path = locate(name)
        needs["program %s (started in %s)" % (name, where)] = (
            path, None if path else "not on this machine")
    return needs


# A fresh machine's PATH: a program found only in a user's own directories
# (a version manager's python, say) is not one the machine has.
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def locate(name):
    if name.startswith("/"):
        if glob.has_magic(name):
            found = sorted(glob.glob(name))
            return found[-1] if found else ""
        if os.path.exists(name):
            return name
        # one of several places a test tries: the program itself must be somewhere
        return shutil.which(os.path.basename(name), path=SYSTEM_PATH) or ""
    return shutil.which(name, path=SYSTEM_PATH) or ""


def built_programs(source):
    """The project's own executables: started by name, built, not installed."""
    names = set()
    for text in cmake_texts(source):
        names.update(re.findall(r"add_executable\(\s*([\w.+-]+)", text))
    return names


def check(source, name, packages):
    have = closure(packages) | essential()
    with tempfile.TemporaryDirectory(prefix="fresh-packages-") as scratch:
        needs = configured_needs(source, LISTS[name]["options"], scratch)
    needs.update(program_needs(source, LISTS[name]["sources"]))
    unmet = []
    for what, (path, problem) in sorted(needs.items()):
        if problem is not None:
            unmet.append("%s: %s" % (what, problem))
            continue
        package = owner(path)
        if package is None:
            unmet.append("%s: no package holds %s" % (what, path))
        elif package not in have:
            unmet.append("%s: from package %s" % (what, package))
    return len(needs), unmet


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("--run")
    parser.add_argument("--list", choices=sorted(LISTS))
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    lists = read_lists(args.run or os.path.join(source, "run"))
    names = [args.list] if args.list else sorted(LISTS)
    failed = False
    for name in names:
        if name not in lists:
            print("%s: no %s=( … ) list in ./run" % (name, name))
            failed = True
            continue
        if name != "PACKAGES" and "PACKAGES" in lists:
            extra = sorted(set(lists[name]) - set(lists["PACKAGES"]))
            if extra:
                print("%s: not in PACKAGES: %s" % (name, " ".join(extra)))
                failed = True
        try:
            count, unmet = check(source, name, lists[name])
        except RuntimeError as error:
            print("cannot check: %s" % error)
            return 2
        for line in unmet:
            print("%s lacks %s" % (name, line))
        if unmet:
            failed = True
            print("%s: %d of %d needs are not met on a fresh machine" % (name, len(unmet), count))
        else:
            print("%s: all %d needs come from the list or its dependencies" % (name, count))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
