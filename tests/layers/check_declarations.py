#!/usr/bin/env python3
"""Every file compiles on its own: a function a file calls is declared in a
header the file includes, directly or through the headers it includes.
The build compiles folders in unity batches, where a file also sees what the
files before it in its batch included; a missing include then shows only in
a file-by-file build (UNITY=OFF), which costs CI far more than this check.

The check knows the free functions declared at the top level of the
project's headers (a name declared in one header only) and looks for calls
of them. Exit 1 with one line per call whose header the file never reaches."""
import os
import re
import sys

SKIP_DIRS = {'run', 'docs', 'cmake'}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A declaration at the top level: no indentation, a type, the name, "(".
DECLARATION = re.compile(
    r'^(?!return\b|if\b|while\b|for\b|switch\b|case\b|using\b|typedef\b|namespace\b|class\b|struct\b|enum\b'
    r'|union\b|template\b|#|//|\}|\{)'
    r'(?:(?:inline|static|extern|constexpr|consteval|\[\[nodiscard\]\])\s+)*'
    r'[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([a-z_][a-z_0-9]*)\s*\(', re.M)
# The same at any indentation (a member or a local function of a file), a
# lambda or function pointer held under a name, and a variable made from a
# literal (`str const a("x"), b("y");`).
ANY_DECLARATIONS = [re.compile(r) for r in (
    r'[\w>\*&]\s+\**&*([a-z_][a-z_0-9]*)\s*\([^;{]*?\)\s*(?:(?:const|noexcept|override|final)\s*)*[;{]',
    r'\bauto\s+&*([a-z_][a-z_0-9]*)\s*=\s*\[',
    r'\(\s*\*\s*([a-z_][a-z_0-9]*)\s*\)\s*\(',
    r'([a-z_][a-z_0-9]*)\s*\(""\)\s*[,;]')]
CALL = re.compile(r'(?<![\w.>:~])([a-z_][a-z_0-9]*)\s*\(')
QUALIFIED_CALL = re.compile(r'(?<![\w.>~:])([a-z_][a-z_0-9]*::[a-z_][a-z_0-9]*)\s*\(')
# A named namespace of a header, its body up to the brace that closes it at
# the start of a line.
NAMESPACE = re.compile(r'^namespace\s+([a-z_][a-z_0-9]*)\s*\{(.*?)^\}', re.M | re.S)
COMMENTS = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)
STRINGS = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'')


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith(('.', 'build')))
        for name in sorted(files):
            if name.endswith(('.h', '.cpp')):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root)


def code_of(text):
    return STRINGS.sub('""', COMMENTS.sub(' ', text))


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..'))
    files = list(source_files(root))
    texts = {}
    for rel in files:
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
            texts[rel] = f.read()
    codes = {rel: code_of(t) for rel, t in texts.items()}

    def resolve(rel, included):
        for candidate in (included, os.path.normpath(os.path.join(os.path.dirname(rel), included))):
            if candidate in texts:
                return candidate
        return None

    includes = {rel: [r for r in (resolve(rel, m.group(1)) for m in INCLUDE.finditer(t)) if r]
                for rel, t in texts.items()}

    reach_cache = {}

    def reaches(rel):
        if rel in reach_cache:
            return reach_cache[rel]
        seen, todo = set(), [rel]
        while todo:
            f = todo.pop()
            for g in includes.get(f, []):
                if g not in seen:
                    seen.add(g)
                    todo.append(g)
        reach_cache[rel] = seen
        return seen

    declared_in = {}
    for rel in files:
        if rel.endswith('.h'):
            for m in DECLARATION.finditer(codes[rel]):
                declared_in.setdefault(m.group(1), set()).add(rel)
    # A call qualified by its namespace (`utils::decode64(`) names its
    # function whatever the word: every declaration of a header's named
    # namespace counts, short words too.
    qualified_in = {}
    for rel in files:
        if rel.endswith('.h'):
            for space, body in NAMESPACE.findall(codes[rel]):
                for m in DECLARATION.finditer(body):
                    qualified_in.setdefault(space + '::' + m.group(1), set()).add(rel)
    # Short or common words (text, empty, lock) are also members, locals and
    # constructors: only distinctive names, declared in one header, count.
    unique = {name: next(iter(hs)) for name, hs in declared_in.items()
              if len(hs) == 1 and '_' in name.strip('_') and len(name) >= 8}
    # Every name a file declares or defines, at any depth (members too).
    declares = {rel: {m.group(1) for d in ANY_DECLARATIONS for m in d.finditer(code)}
                    | {m.group(1) for m in DECLARATION.finditer(code)} for rel, code in codes.items()}

    faults = []
    for rel in files:
        code = codes[rel]
        seen = reaches(rel)
        own = set(declares[rel])
        for f in seen:
            own |= declares[f]
        stem = os.path.splitext(rel)[0]
        for m in QUALIFIED_CALL.finditer(code):
            name = m.group(1)
            headers = qualified_in.get(name)
            if headers is None or name in own or headers & seen or rel in headers:
                continue
            if any(os.path.splitext(h)[0] == stem for h in headers):
                continue
            line = code.count('\n', 0, m.start()) + 1
            faults.append(f'{rel}:{line}: calls {name}, declared in {" or ".join(sorted(headers))}, which it does not include')
            own.add(name)
        for m in CALL.finditer(code):
            name = m.group(1)
            header = unique.get(name)
            if header is None or name in own or header in seen or os.path.splitext(header)[0] == stem:
                continue
            # A test's helpers serve tests only.
            if header.startswith('tests/') and not rel.startswith(('tests/', 'bench/', 'fuzz/')):
                continue
            line = code.count('\n', 0, m.start()) + 1
            faults.append(f'{rel}:{line}: calls {name}, declared in {header}, which it does not include')
            own.add(name)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
