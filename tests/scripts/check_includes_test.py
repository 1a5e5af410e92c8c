#!/usr/bin/env python3
"""The house-rule check refuses the seams that platform::Env replaced when they come back above
src/platform, and lets the same lines pass inside it; a tree of planted files, one fault each."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-includes")

# (what is planted, the fault it must give; None: it passes)
CASES = [
    ("std::function<std::chrono::steady_clock::time_point()> now;", "a function stands in for a clock"),
    ("std::function<platform::SteadyTime()> now;", "a function stands in for a clock"),
    ("auto t = platform::steady_now();", "reads the system's monotonic time"),
    ("auto r = platform::run_process(spec);", "starts a program past the runner of platform::Env"),
    ("auto p = platform::start_process(spec);", "starts a program past the runner of platform::Env"),
    ("pid_t p = ::fork();", "starts a program past the runner of platform::Env"),
    ("int c = std::system(\"true\");", "starts a program past the runner of platform::Env"),
    ("FILE* f = popen(\"true\", \"r\");", "starts a program past the runner of platform::Env"),
    ("auto r = std::make_shared<platform::LinuxProcessRunner>();", "starts a program past the runner of platform::Env"),
    ("auto r = env.processes->run_spec(spec);", None),
    ("auto t = env.steady->now();", None),
    ("auto v = default_system_trust(); check_system(1);", None),
]


def run(root):
    done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return done.returncode, done.stdout


def main():
    failures = 0
    for number, (line, fault) in enumerate(CASES):
        for floor, refused in (("src/api", fault is not None), ("src/platform", False)):
            with tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, floor))
                with open(os.path.join(root, floor, "planted.cpp"), "w", encoding="utf-8") as f:
                    f.write("void planted() {\n    " + line + "\n}\n")
                code, out = run(root)
                good = (code == 1 and f"{floor}/planted.cpp:2: {fault}" in out) if refused else (code == 0 and not out)
                if not good:
                    failures += 1
                    print(f"case {number} in {floor}: {line!r}: exit {code}, output {out!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
