#!/usr/bin/env python3
"""Runs clang-tidy 22 with the root .clang-tidy over the C++ sources in FOLDERS (below) that
the debug tree compiles (its compile_commands.json); fails on any finding.

  scripts/tidy.py                 every source
  scripts/tidy.py --changed       the sources that differ from main, and those including a
                                  header that differs (committed, staged or not)
  scripts/tidy.py FILE...         these sources

clang-tidy 14 cannot read <expected>; Debian 12's clang-tidy-22 can (scripts/setup.sh), and
unlike clang-tidy 19 it skips the system headers' declarations, about two thirds of 19's time.
The debug tree compiles most sources in batches (cmake/modules.cmake, hoshipal_unity): each
source of a batch is checked on its own, with its batch's compile command, from a database of
such commands written to build/debug/tidy/.
Findings are reported for our own sources and headers only. A source that was found clean
is remembered (in ~/.cache/hoshipal-tidy, shared by every clone like ccache) under a hash
of its preprocessed text with comments, its compile command, the .clang-tidy file and the
clang-tidy version, so a run re-checks only what changed; --no-cache checks everything.

Options: -j N parallel clang-tidy processes (default: scripts/jobs.sh, HOSHIPAL_JOBS or one
per core).
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "debug"
# The compile command of each checked source, batch members included (compile_commands).
TIDY_DATABASE = BUILD / "tidy"
# The folders whose sources and headers are checked, each with everything below it.
FOLDERS = ("core", "cli", "service", "shell", "tests/support")
CLANG_TIDY = "clang-tidy-22"
HEADER_FILTER = ""  # set once the debug tree is configured


def in_folders(path: Path) -> bool:
    try:
        relative = path.relative_to(ROOT).as_posix()
    except ValueError:
        return False
    return any(relative == folder or relative.startswith(folder + "/") for folder in FOLDERS)


def header_filter() -> str:
    """Our own headers in FOLDERS. Module headers are included through links in
    build/debug/include (include/<module>/<module> -> the module's folder), and clang names
    them by the link."""
    names = [f"{re.escape(str(ROOT / folder))}/" for folder in FOLDERS]
    for link in sorted((BUILD / "include").glob("**/*")):
        if link.is_symlink() and in_folders(link.resolve()):
            names.append(f"{re.escape(str(link))}/")
    return f"^({'|'.join(names)})"


def command_arguments(entry: dict) -> list[str]:
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def batch_members(entry: dict, batch: Path) -> dict[Path, dict]:
    """The sources a generated batch file (hoshipal_unity) includes, each with the batch's
    compile command made its own."""
    members = {}
    for name in re.findall(r'^#include "([^"]+)"$', batch.read_text(), re.MULTILINE):
        source = (batch.parent / name).resolve()
        arguments = [str(source) if argument == entry["file"] else argument
                     for argument in command_arguments(entry)]
        members[source] = {"directory": entry["directory"], "file": str(source), "arguments": arguments}
    return members


def compile_commands() -> dict[Path, dict]:
    """The compile command of each source in FOLDERS, written to TIDY_DATABASE for clang-tidy."""
    database = BUILD / "compile_commands.json"
    if not database.exists():
        subprocess.run(["cmake", "--preset", "debug"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    entries = {}
    for entry in json.loads(database.read_text()):
        path = Path(entry["file"])
        if not path.is_absolute():
            path = Path(entry["directory"]) / path
            entry = {**entry, "file": str(path)}
        members = batch_members(entry, path) if path.parent.name == "unity" and BUILD in path.parents \
            else {path: entry}
        for source, command in members.items():
            if in_folders(source) and source.suffix == ".cpp":
                entries[source] = command
    TIDY_DATABASE.mkdir(parents=True, exist_ok=True)
    written = json.dumps(list(entries.values()), indent=1)
    target = TIDY_DATABASE / "compile_commands.json"
    # Rewritten only when it changes: runs of --changed and the whole tree may overlap.
    if not target.exists() or target.read_text() != written:
        temporary = target.with_suffix(f".{os.getpid()}")
        temporary.write_text(written)
        temporary.replace(target)
    return entries


def changed_sources(sources: list[Path], base: str) -> list[Path]:
    """The sources that differ from base, and for each header that differs one source that
    includes it (the one beside it of the same name when there is one): a header's own
    findings show in any source that includes it, and checking them all may mean the tree."""
    merge_base = subprocess.run(["git", "merge-base", "HEAD", base], cwd=ROOT, check=True,
                                capture_output=True, text=True).stdout.strip()
    listed = subprocess.run(["git", "diff", "--name-only", merge_base], cwd=ROOT, check=True,
                            capture_output=True, text=True).stdout.split()
    listed += subprocess.run(["git", "ls-files", "--others", "--exclude-standard"], cwd=ROOT,
                             check=True, capture_output=True, text=True).stdout.split()
    changed = {ROOT / name for name in listed}
    if ROOT / ".clang-tidy" in changed:
        return sources
    chosen = [source for source in sources if source in changed]
    include = re.compile(r'#\s*include\s*"([^"]+)"')
    includes = {source: include.findall(source.read_text()) for source in sources}
    for header in sorted(path for path in changed if path.suffix == ".hpp" and path.exists()):
        beside = header.with_suffix(".cpp")
        # Included as "<module>/<file>.hpp" (or by a longer path that ends the same way).
        tail = f"{header.parent.name}/{header.name}"
        includers = [source for source in sources
                     if any(name == tail or name.endswith("/" + tail)
                            or (name == header.name and source.parent == header.parent)
                            for name in includes[source])]
        if beside in includers or beside in sources:
            includers = [beside]
        if includers and not set(includers) & set(chosen):
            chosen.append(includers[0])
    return sorted(set(chosen), key=sources.index)


def cache_key(entry: dict, settings: bytes) -> str | None:
    """The hash of everything clang-tidy reads for this source; None when it cannot be made."""
    arguments = command_arguments(entry)
    preprocess, skip = [], False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument == "-o":
            skip = True
            continue
        if argument == "-c" or argument.startswith(("-MD", "-MF", "-MT")):
            continue
        preprocess.append(argument)
    result = subprocess.run(preprocess + ["-E", "-C", "-P", "-o", "-"], cwd=entry["directory"],
                            capture_output=True)
    if result.returncode != 0:
        return None
    # Independent of where the clone is, so that clones share the cache.
    root = str(ROOT).encode()
    digest = hashlib.sha256(settings)
    digest.update(" ".join(arguments).encode().replace(root, b"@"))
    digest.update(result.stdout.replace(root, b"@"))
    return digest.hexdigest()


def check(source: Path, entry: dict, settings: bytes, cache: Path | None) -> tuple[Path, str, str]:
    """(source, "ok" | "cached" | "findings", output)"""
    key = cache_key(entry, settings) if cache else None
    if key and (cache / key).exists():
        return source, "cached", ""
    result = subprocess.run(
        [CLANG_TIDY, "-p", str(TIDY_DATABASE), "--quiet", f"--header-filter={HEADER_FILTER}",
         "--warnings-as-errors=*", str(source)],
        cwd=ROOT, capture_output=True, text=True)
    # clang-tidy prints "N warnings generated." for the suppressed ones in system headers.
    output = "\n".join(line for line in (result.stdout + result.stderr).splitlines()
                       if not re.fullmatch(r"\d+ warnings? (and \d+ errors? )?generated\.", line))
    if result.returncode != 0:
        return source, "findings", output.strip() or f"{CLANG_TIDY} exited with {result.returncode}"
    # Remembered only when nothing changed while clang-tidy read it.
    if key and cache_key(entry, settings) == key:
        cache.mkdir(parents=True, exist_ok=True)
        (cache / key).touch()
    return source, "ok", ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--changed", nargs="?", const="main", metavar="BASE",
                        help="only the sources that differ from BASE (default main)")
    parser.add_argument("--no-cache", action="store_true", help="check every source again")
    parser.add_argument("-j", type=int, default=None)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.j is None:
        args.j = int(subprocess.run([str(ROOT / "scripts" / "jobs.sh")], capture_output=True, text=True,
                                    check=True).stdout)

    entries = compile_commands()
    global HEADER_FILTER
    HEADER_FILTER = header_filter()
    sources = sorted(entries)
    if args.files:
        wanted = {Path(f).resolve() for f in args.files}
        unknown = wanted - set(entries)
        if unknown:
            print(f"tidy: not a source of {', '.join(FOLDERS)} in the debug tree: "
                  + ", ".join(str(path) for path in sorted(unknown)), file=sys.stderr)
            return 2
        sources = [source for source in sources if source in wanted]
    elif args.changed:
        sources = changed_sources(sources, args.changed)

    version = subprocess.run([CLANG_TIDY, "--version"], capture_output=True, text=True, check=True).stdout
    settings = (version + (ROOT / ".clang-tidy").read_text() + HEADER_FILTER.replace(re.escape(str(ROOT)), "@")).encode()
    cache = None
    if not args.no_cache:
        cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "hoshipal-tidy"

    start = time.monotonic()
    counts = {"ok": 0, "cached": 0, "findings": 0}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        futures = [pool.submit(check, source, entries[source], settings, cache) for source in sources]
        for future in concurrent.futures.as_completed(futures):
            source, status, output = future.result()
            counts[status] += 1
            if output:
                print(f"--- {source.relative_to(ROOT)}\n{output}", flush=True)
    seconds = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"tidy: {len(sources)} sources ({counts['cached']} unchanged since a clean check), "
          f"{counts['findings']} with findings, {seconds:.0f} s ({usage.ru_utime + usage.ru_stime:.0f} s CPU)")
    return 1 if counts["findings"] else 0


if __name__ == "__main__":
    sys.exit(main())
