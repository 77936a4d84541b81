"""Cases of scripts/check-layers, each run against a small source tree of its own."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

# Every tree has a header in util (low), in plugins (middle) and in dav (high).
BASE = {
    "util/u.h": "#pragma once\n",
    "plugins/actions/p.h": "#pragma once\n",
    "dav/d.h": "#pragma once\n",
}

CASES = [
    # (name, extra files, expected violations: substrings of one line each)
    ("downward and own layer", {
        "dav/d.cpp": '#include "dav/d.h"\n#include "plugins/actions/p.h"\n#include "util/u.h"\n#include <vector>\n',
        "plugins/actions/q.cpp": '#include "p.h"\n#include "util/u.h"\n',
    }, []),
    ("upward include names file, line and both layers", {
        "util/x/sender.cpp": '#include "util/u.h"\n\n#include "plugins/actions/p.h"\n',
    }, ["src/util/x/sender.cpp:3: util includes plugins/actions/p.h of the higher layer plugins"]),
    ("upward include from a header, two layers up", {
        "plugins/actions/r.h": '#pragma once\n  #  include "dav/d.h"\n',
    }, ["src/plugins/actions/r.h:2: plugins includes dav/d.h"]),
    ("relative include that leaves the directory", {
        "util/x/y.cpp": '#include "../../dav/d.h"\n',
    }, ["src/util/x/y.cpp:1: util includes ../../dav/d.h of the higher layer dav"]),
    ("tests sit above every layer", {
        "util/u_test.cpp": '#include "dav/d.h"\n',
        "util/env_test.h": '#include "dav/d.h"\n',
    }, []),
    ("a top-level directory without a layer", {
        "newdir/n.cpp": '#include "util/u.h"\n',
    }, ["src/newdir: a top-level directory that has no layer"]),
    ("upward link of a library; tests and programs may link anything", {
        "util/CMakeLists.txt": "orvo_library(orvo_u SOURCES u.cpp\n  DEPS orvo_c\n       orvo_d)\n"
                               "orvo_test(u_test SOURCES u_test.cpp DEPS orvo_u orvo_d)\n"
                               "add_executable(u_tool tool.cpp)\ntarget_link_libraries(u_tool PRIVATE orvo_d)\n",
        "cfg/CMakeLists.txt": "orvo_library(orvo_c SOURCES c.cpp\n  DEPS orvo_u  # not orvo_d (a comment)\n)\n",
        "dav/dav.cmake": "orvo_library(orvo_d SOURCES d.cpp DEPS orvo_u orvo_c)\n",
    }, ["src/util/CMakeLists.txt:1: orvo_u (util) links orvo_d of the higher layer dav",
        "src/util/CMakeLists.txt:1: orvo_u (util) links orvo_c of the higher layer cfg"]),
    ("upward link added later or through a generator expression", {
        "qaxlibs/CMakeLists.txt": "add_library(orvo_q STATIC q.cpp)\n"
                                  "target_link_libraries(orvo_q PUBLIC $<TARGET_NAME_IF_EXISTS:orvo_p>)\n",
        "plugins/CMakeLists.txt": "orvo_library(orvo_p SOURCES p.cpp DEPS orvo_q)\n",
    }, ["src/qaxlibs/CMakeLists.txt:2: orvo_q (qaxlibs) links orvo_p of the higher layer plugins"]),
]


@pytest.mark.parametrize("name,files,want", CASES, ids=[c[0] for c in CASES])
def test_check_layers(tmp_path, name, files, want):
    for rel, text in {**BASE, **files}.items():
        path = tmp_path / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    run = subprocess.run([sys.executable, SCRIPT, str(tmp_path / "src")], capture_output=True, text=True)
    lines = [l for l in run.stdout.splitlines() if not l.startswith("check-layers:")]
    assert run.returncode == (1 if want else 0), run.stdout + run.stderr
    assert len(lines) == len(want), run.stdout
    for w in want:
        assert any(w in l for l in lines), f"{w!r} not in:\n{run.stdout}"
