#!/usr/bin/env python3
"""Checks the include graph of vexa/ against its layers.

The layers are the lines of vexa/layers.txt, from the bottom up.  Every
#include "..." of a file under vexa/ must name a file of the project that
lies in the file's own folder or in a folder of a lower line, and the
includes between files must form no cycle.  Prints one line per problem and
exits with status 1 when there is any.

    scripts/check_layers.py [repo]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(root):
    level = {}
    with open(os.path.join(root, 'vexa', 'layers.txt')) as f:
        n = 0
        for line in f:
            line = line.split('#', 1)[0].split()
            if not line:
                continue
            for folder in line:
                level[folder] = n
            n += 1
    return level


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..')
    src = os.path.join(repo, 'vexa')
    level = read_layers(repo)
    problems = []
    files = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in level:
            problems.append('vexa/%s: folder not in vexa/layers.txt' % folder)
            continue
        for name in sorted(os.listdir(path)):
            if name.endswith(('.h', '.cpp')):
                files['%s/%s' % (folder, name)] = os.path.join(path, name)
    graph = {}
    for rel, path in files.items():
        folder = rel.split('/')[0]
        graph[rel] = []
        with open(path, encoding='utf-8') as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                inc = m.group(1)
                target = inc if '/' in inc else '%s/%s' % (folder, inc)
                target = os.path.normpath(target)
                where = 'vexa/%s:%d' % (rel, lineno)
                if target not in files:
                    problems.append('%s: includes "%s", not a file of vexa/' % (where, inc))
                    continue
                graph[rel].append(target)
                tfolder = target.split('/')[0]
                if tfolder != folder and level[tfolder] >= level[folder]:
                    kind = 'a peer' if level[tfolder] == level[folder] else 'a higher layer'
                    problems.append('%s: %s includes %s, %s' % (where, folder, target, kind))
    # Cycles between files: depth-first search, reporting each cycle once.
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph[node]:
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append('include cycle: ' + ' -> '.join('vexa/' + c for c in cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    for p in problems:
        print(p)
    if problems:
        return 1
    print('layers: %d files in %d folders, no include upward, across peers or in a cycle'
          % (len(files), len({r.split('/')[0] for r in files})))
    return 0


if __name__ == '__main__':
    sys.exit(main())
