#!/usr/bin/env python3
"""A chat request as a coding assistant sends it late in a session, generated rather than captured:
tool schemas (nested JSON Schema), a long conversation of tool calls whose arguments are JSON in a
string, tool results holding source code, prose in several scripts, written compactly with raw
UTF-8 and keys in the order SDKs write them, as JSON.stringify does.

    bench/assistant_body.py [bytes] > body.json   (default 204800; the body ends up a little over)
"""
import json
import random
import sys

SOURCES = [
    # C++ with tabs, quotes, a raw string and backslashes.
    '#include <cstdio>\n#include <string>\n\n// Prints "hello" and a path.\n'
    'int main(int argc, char** argv) {\n'
    '\tstd::string path = "C:\\\\work\\\\kest\\\\build";\n'
    '\tif (argc > 1 && argv[1][0] != \'-\') {\n'
    '\t\tstd::printf("%s\\n", argv[1]);\n\t}\n\tauto re = R"(\\d+\\.\\d+)";\n'
    '\treturn argc > 2 ? 1 : 0;\n}\n',
    # Python with a docstring, f-strings, a regex and Cyrillic in a comment.
    'import re\nfrom pathlib import Path\n\n\ndef load(path: str) -> dict[str, int]:\n'
    '    """Reads "key = value" lines; skips comments."""\n    out = {}\n'
    '    for line in Path(path).read_text().splitlines():\n'
    '        # Пропускаем пустые строки и комментарии\n'
    '        if not line or line.startswith("#"):\n            continue\n'
    "        m = re.match(r'^(\\w+)\\s*=\\s*(\\d+)$', line)\n        if m:\n"
    '            out[m[1]] = int(m[2])\n'
    '    print(f"loaded {len(out)} keys from \'{path}\'")\n    return out\n',
    # TypeScript with template strings, JSX-ish markup and a unicode escape in source.
    'export async function fetchUser(id: string): Promise<User | null> {\n'
    '  const res = await fetch(`/api/users/${encodeURIComponent(id)}`, {\n'
    "    headers: { 'Content-Type': 'application/json' },\n  });\n"
    '  if (!res.ok && res.status !== 404) throw new Error(`status ${res.status}`);\n'
    '  return res.status === 404 ? null : ((await res.json()) as User);\n}\n\n'
    'const label = (u: User) => <span title="\\u00e9">{u.name} &amp; co</span>;\n',
    # A shell script and a Makefile fragment.
    '#!/usr/bin/env bash\nset -euo pipefail\nfor f in "$@"; do\n'
    '  sed -E \'s/\\t+/ /g; s/"([^"]*)"/\\1/\' "$f" > "${f%.txt}.out"\n'
    'done\n\nall:\n\t$(CC) -O2 -o $@ $^ -Wall\t# build\n',
    # Go with a struct tag full of quotes.
    'package main\n\nimport (\n\t"encoding/json"\n\t"fmt"\n)\n\ntype Item struct {\n'
    '\tName  string `json:"name"`\n\tPrice float64 `json:"price,omitempty"`\n}\n\n'
    'func main() {\n\tb, _ := json.Marshal(Item{Name: "茶", Price: 1.5})\n'
    '\tfmt.Println(string(b)) // {"name":"茶"}\n}\n',
]

PROSE = [
    "Can you look at why the tests fail on an empty input? I think the parser reads past the end.",
    "Почему этот код падает на пустом входе? Объясни подробно и предложи исправление.",
    "この関数はなぜ空の入力で失敗するのですか？修正方法を教えてください。",
    "Great, that works 🎉 — now make the error message say which file it was 🙏",
    "I'll read the file first, then run the tests to see the failure.",
    "The failure comes from the loop condition: it uses <= where it needs <, so the last "
    "iteration reads one byte past the buffer. I'll fix that and add a test.",
    "Done. The fix is in src/parser.cpp (one line) and a new case in tests/parser_test.cpp.",
]

TOOLS = [
    ("read_file", "Read the contents of a file in the workspace. Use this before editing.",
     {"path": {"type": "string", "description": "Path relative to the workspace root"},
      "offset": {"type": "integer", "description": "Line to start at", "minimum": 0},
      "limit": {"type": "integer", "description": "Number of lines to read", "minimum": 1,
                "maximum": 2000}}, ["path"]),
    ("edit_file", "Replace an exact string in a file with another. The old string must be unique.",
     {"path": {"type": "string"}, "old_string": {"type": "string"},
      "new_string": {"type": "string"},
      "replace_all": {"type": "boolean", "default": False}}, ["path", "old_string", "new_string"]),
    ("run_command", "Run a shell command in the workspace and return its output.",
     {"command": {"type": "string", "description": "The command line"},
      "timeout_ms": {"type": "integer", "minimum": 1000, "maximum": 600000},
      "env": {"type": "object", "additionalProperties": {"type": "string"}}}, ["command"]),
    ("search", "Search the workspace for a regular expression.",
     {"pattern": {"type": "string"},
      "globs": {"type": "array", "items": {"type": "string"}},
      "options": {"type": "object", "properties": {
          "case_sensitive": {"type": "boolean"},
          "context": {"type": "integer", "minimum": 0, "maximum": 10},
          "output": {"type": "string", "enum": ["content", "files", "count"]}},
          "additionalProperties": False}}, ["pattern"]),
    ("todo_write", "Update the task list shown to the user.",
     {"todos": {"type": "array", "items": {"type": "object", "properties": {
         "id": {"type": "string"}, "content": {"type": "string", "minLength": 1},
         "status": {"type": "string", "enum": ["pending", "in_progress", "completed"]},
         "priority": {"type": "string", "enum": ["high", "medium", "low"]}},
         "required": ["id", "content", "status"]}}}, ["todos"]),
]


def tool(name, description, properties, required):
    return {"type": "function", "function": {
        "name": name, "description": description,
        "parameters": {"type": "object", "properties": properties, "required": required,
                       "additionalProperties": False,
                       "$schema": "http://json-schema.org/draft-07/schema#"}}}


def arguments(rng, name, source):
    path = rng.choice(["src/parser.cpp", "src/load.py", "web/api/user.ts", "scripts/run.sh",
                       "cmd/item/main.go"])
    if name == "read_file":
        args = {"path": path, "offset": rng.randrange(0, 400), "limit": 200}
    elif name == "edit_file":
        lines = source.splitlines()
        old = "\n".join(lines[2:5])
        args = {"path": path, "old_string": old, "new_string": old.replace("(", "( ")}
    elif name == "run_command":
        args = {"command": 'ctest --test-dir build -R "parser.*" --output-on-failure',
                "timeout_ms": 120000}
    elif name == "search":
        args = {"pattern": r"\bparse\w*\(", "globs": ["*.cpp", "*.h"],
                "options": {"case_sensitive": True, "context": 2, "output": "content"}}
    else:
        args = {"todos": [{"id": str(i), "content": rng.choice(PROSE)[:60], "status": "pending"}
                          for i in range(3)]}
    return json.dumps(args, ensure_ascii=False, separators=(",", ":"))


def body(size):
    rng = random.Random(30)
    messages = [{"role": "system", "content": "You are a coding agent working in the user's "
                 "repository. Prefer small, exact edits; run the tests after every change.\n"
                 "Environment: Linux, bash, the workspace is /home/user/project."}]
    out = {"model": "kest/coder", "messages": messages,
           "tools": [tool(*t) for t in TOOLS], "tool_choice": "auto", "stream": False,
           "temperature": 0.2, "max_tokens": 8192, "parallel_tool_calls": True}
    turn = 0
    while len(json.dumps(out, ensure_ascii=False, separators=(",", ":")).encode()) < size:
        messages.append({"role": "user", "content": PROSE[turn % 3] if turn % 4 else PROSE[3]})
        name = TOOLS[turn % len(TOOLS)][0]
        source = SOURCES[turn % len(SOURCES)]
        call_id = "call_%024x" % rng.getrandbits(96)
        messages.append({"role": "assistant", "content": PROSE[4], "tool_calls": [
            {"id": call_id, "type": "function",
             "function": {"name": name, "arguments": arguments(rng, name, source)}}]})
        numbered = "".join("%6d\t%s\n" % (i + 1, line)
                           for i, line in enumerate((source * 3).splitlines()))
        messages.append({"role": "tool", "tool_call_id": call_id, "content": numbered})
        messages.append({"role": "assistant", "content": PROSE[5 + turn % 2]})
        turn += 1
    return json.dumps(out, ensure_ascii=False, separators=(",", ":"))


if __name__ == "__main__":
    sys.stdout.buffer.write(body(int(sys.argv[1]) if len(sys.argv) > 1 else 204800).encode())
