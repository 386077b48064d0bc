"""The error texts the server's handlers can answer with, read from the
server's own sources.

A light reader of the C++ sources under server/automation/src and of the
libraries outside it whose refusal texts the handlers pass on to clients
(LIBRARIES; tests left out): it finds every function body, the calls each body makes and the
sentence-like string literals it holds, and follows the calls from a
handler body (AutomationServer::ServiceImpl::Do<Call>) to every function it
can reach. Calls are resolved by name; a call on an object goes only to the
classes the object's declared type names (and their subclasses), and a call
on an object of a type outside these sources goes nowhere. Where a literal
sits inside an error record or status (InvalidRequestStatus, CaptureError{},
a helper that wraps one), its ErrorCode comes with it, mapped through the
server's own ApiErrorCode table in error_status.cpp.

It over-approximates: a call of a common method name may reach bodies the
real object never runs. That errs towards listing a text for a call, never
towards leaving one out. Calls whose result is cast away with (void), and the
caller/callee pairs a user names as cut, are not followed: their errors never
reach the client.
"""

import pathlib
import re
from collections import defaultdict

from varnel.grpc import varnel_pb2

SERVER = pathlib.Path(__file__).resolve().parents[1]
TOP = SERVER.parents[2]

# Libraries whose own refusal texts the server answers with: the trigger
# check (CheckDigitalTriggerConfiguration) refuses Kavro and MSO triggers.
LIBRARIES = [TOP / "core" / "digital_trigger"]

# The calls of the Manager service, as the generated descriptor lists them.
CALLS = [method.name for method in varnel_pb2.DESCRIPTOR.services_by_name["Manager"].methods]

_TOKEN = re.compile(r'''
    (?P<pre>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<c1>//[^\n]*)
  | (?P<c2>/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
  | (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])+')
  | (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[eEpP][+-]|[\w.'])*)
  | (?P<op>::|->|&&|\S)
''', re.S | re.M | re.X)

_NOT_TYPES = {
    'const', 'constexpr', 'static', 'inline', 'volatile', 'mutable', 'typename', 'struct', 'class',
    'std', 'unsigned', 'signed', 'int', 'long', 'short', 'char', 'bool', 'double', 'float', 'void',
    'size_t', 'uint8_t', 'uint16_t', 'uint32_t', 'uint64_t', 'int8_t', 'int16_t', 'int32_t', 'int64_t',
    'return', 'else', 'case', 'throw', 'new', 'delete', 'co_return', 'using', 'namespace', 'explicit',
    'virtual', 'override', 'final', 'noexcept', 'nodiscard', 'maybe_unused', 'static_assert',
}
_KEYWORDS = {
    'if', 'for', 'while', 'switch', 'return', 'sizeof', 'decltype', 'catch', 'static_cast',
    'dynamic_cast', 'reinterpret_cast', 'const_cast', 'alignof', 'noexcept', 'throw', 'new', 'delete',
}
# Accessors that say nothing about the object they are called on.
_GENERIC = {'front', 'back', 'get', 'value', 'Value', 'lock', 'Get', 'at', 'first', 'second', 'begin',
            'end', 'this', 'operator'}
_LOG_MACRO = re.compile(r'^VARNEL_(LOG|ASSERT|FAIL)')
_CLASS_KEYS = {'class', 'struct', 'union', 'enum'}
# The status helpers of error_status.h that take a text, with their codes.
_STATUS_HELPERS = {'InvalidRequestStatus': 10, 'MissingDeviceStatus': 50}


class Token:
    __slots__ = ('kind', 'text', 'line')

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return self.text


def tokenize(text):
    tokens = []
    line, position = 1, 0
    for match in _TOKEN.finditer(text):
        line += text.count('\n', position, match.start())
        position = match.start()
        kind = 'raw' if match.lastgroup == 'delim' else match.lastgroup
        if kind not in ('pre', 'c1', 'c2'):
            tokens.append(Token(kind, match.group(), line))
    return tokens


def _matching(tokens, i, step):
    """The index of the bracket that matches tokens[i], searching forward
    (step 1, from an opening bracket) or backward (step -1, from a closing
    one); the last index searched when there is none."""
    pairs = {'(': ')', '{': '}', '[': ']', '<': '>'}
    own = tokens[i].text
    other = pairs[own] if step > 0 else next(o for o, c in pairs.items() if c == own)
    depth = 0
    j = i
    while 0 <= j < len(tokens):
        if tokens[j].text == own:
            depth += 1
        elif tokens[j].text == other:
            depth -= 1
            if depth == 0:
                return j
        j += step
    return j - step


def _close(tokens, i):
    return _matching(tokens, i, 1)


def _open(tokens, k):
    return max(_matching(tokens, k, -1), 0)


class Function:
    """One function body (or initializer body) of the sources."""

    def __init__(self, path, scope, name, head, body, line, cls):
        self.path, self.scope, self.name, self.cls = path, scope, name, cls
        self.head, self.body, self.line = head, body, line

    @property
    def qualified(self):
        return '::'.join(self.scope + [self.name])

    def __repr__(self):
        return f'{self.qualified} ({self.path.name}:{self.line})'


class Sources:
    """Every function, class, member declaration and text constant of the
    server's sources."""

    def __init__(self, root=SERVER, cut=(), libraries=()):
        # (caller, callee) name pairs whose errors never reach the client.
        self.cut = set(cut)
        self.functions = []
        self.bases = defaultdict(set)        # class -> base classes
        self.classes = set()
        self.member_types = defaultdict(set)  # member name -> type identifiers
        self.constants = {}                   # name -> literal text
        for top in [root, *libraries]:
            for path in sorted(top.rglob('*')):
                relative = path.relative_to(top).as_posix()
                if path.suffix not in ('.cpp', '.h'):
                    continue
                if relative.startswith('test/') or '/test/' in relative or '/testing/' in relative:
                    continue
                self._parse(path)
        self.by_name = defaultdict(list)
        for function in self.functions:
            self.by_name[function.name].append(function)
        self.subclasses = defaultdict(set)
        for cls, bases in self.bases.items():
            for base in bases:
                self.subclasses[base].add(cls)
        self._read_error_codes()
        self._find_wrappers()

    # -- parsing ---------------------------------------------------------

    def _parse(self, path):
        tokens = tokenize(path.read_text())

        def walk(i, end, scope, in_class):
            statement = []
            while i < end:
                token = tokens[i]
                if token.text == ';':
                    self._note_declaration(statement, in_class)
                    statement = []
                    i += 1
                    continue
                if token.text == ':' and len(statement) == 1 and statement[0].text in ('public', 'private',
                                                                                         'protected'):
                    statement = []
                    i += 1
                    continue
                if token.text == '}':
                    statement = []
                    i += 1
                    continue
                if token.text != '{':
                    statement.append(token)
                    i += 1
                    continue
                close = _close(tokens, i)
                words = [s.text for s in statement]
                if words and words[0] == 'namespace' or words[:2] == ['extern', '"C"']:
                    names = [w for w in words[1:] if w != '::'] if words[0] == 'namespace' else []
                    walk(i + 1, close, scope + names, False)
                    statement = []
                    i = close + 1
                    continue
                paren = next((k for k, s in enumerate(statement) if s.text == '('), None)
                key = next((k for k, s in enumerate(statement) if s.text in _CLASS_KEYS), None)
                if key is not None and (paren is None or key < paren) and '=' not in words[:key]:
                    if words[key] != 'enum':
                        name = self._note_class(statement[key + 1:])
                        walk(i + 1, close, scope + [name], True)
                    statement = []
                    i = close + 1
                    continue
                if paren is not None and _has_initializer_list(statement) and tokens[i - 1].kind == 'id':
                    # A member initializer in braces, not the body.
                    statement.extend(tokens[i:close + 1])
                    i = close + 1
                    continue
                if paren is not None:
                    qualified = _declared_name(statement, paren)
                    cls = qualified[-2] if len(qualified) > 1 else (scope[-1] if in_class else None)
                    self.functions.append(Function(path, scope + qualified[:-1], qualified[-1], statement,
                                                   tokens[i + 1:close], token.line, cls))
                elif '=' in words:
                    name = words[words.index('=') - 1]
                    self.functions.append(Function(path, scope, name, statement, tokens[i + 1:close],
                                                   token.line, None))
                statement = []
                i = close + 1

        walk(0, len(tokens), [], False)

    def _note_class(self, rest):
        names = [s for s in rest if s.kind == 'id' and s.text not in ('final', 'alignas')]
        name = names[0].text if names else ''
        self.classes.add(name)
        words = [s.text for s in rest]
        if ':' in words:
            base_part = rest[words.index(':') + 1:]
            depth = 0
            last = None
            for s in base_part:
                if s.text == '<':
                    depth += 1
                elif s.text == '>':
                    depth -= 1
                elif s.text == ',' and depth == 0:
                    if last:
                        self.bases[name].add(last)
                    last = None
                elif s.kind == 'id' and depth == 0 and s.text not in ('public', 'private', 'protected',
                                                                      'virtual'):
                    last = s.text
            if last:
                self.bases[name].add(last)
        return name

    def _note_declaration(self, statement, in_class):
        words = [s.text for s in statement]
        if '=' in words:
            eq = words.index('=')
            rest = statement[eq + 1:]
            if rest and all(s.kind == 'str' for s in rest) and eq >= 1:
                self.constants[words[eq - 1]] = ''.join(s.text[1:-1] for s in rest)
        if not in_class or not statement:
            return
        cut = len(statement)
        for k, s in enumerate(statement):
            if s.text in ('=', '{', '[') or (s.text == '(' and k > 0 and statement[k - 1].kind == 'id'
                                              and _angle_depth(statement, k) == 0):
                cut = k
                break
        if cut < len(statement) and statement[cut].text == '(':
            return  # a method declaration
        declaration = statement[:cut]
        if len(declaration) >= 2 and declaration[-1].kind == 'id':
            self.member_types[declaration[-1].text].update(
                s.text for s in declaration[:-1] if s.kind == 'id' and s.text not in _NOT_TYPES)

    # -- types of receivers ------------------------------------------------

    def _tree_classes(self, identifiers):
        found = {i for i in identifiers if i in self.classes}
        closure = set(found)
        todo = list(found)
        while todo:
            cls = todo.pop()
            for sub in self.subclasses.get(cls, ()):
                if sub not in closure:
                    closure.add(sub)
                    todo.append(sub)
            for base in self.bases.get(cls, ()):
                if base in self.classes and base not in closure:
                    closure.add(base)
        return closure

    def receiver_classes(self, function, name, depth=0):
        """The classes of the sources an object called `name` may be, in
        `function`: a set of classes, 'external' for a type outside the
        sources, or None when its type is unknown."""
        identifiers = _local_type(function.head + function.body, name)
        if identifiers is None:
            identifiers = self.member_types.get(name)
        if identifiers is None:
            return None
        identifiers = set(identifiers)
        if 'auto' in identifiers:
            initializer = _initializer(function.head + function.body, name)
            identifiers = self._initializer_types(function, initializer, depth)
            if identifiers is None:
                return None
        classes = self._tree_classes(identifiers)
        if classes:
            return classes
        meaningful = {i for i in identifiers if i not in _NOT_TYPES and i != 'auto'}
        return 'external' if meaningful else None

    def _initializer_types(self, function, initializer, depth):
        if not initializer:
            return None
        words = [t.text for t in initializer]
        for cast in ('dynamic_cast', 'static_cast', 'make_shared', 'make_unique', 'get_if',
                     'dynamic_pointer_cast', 'static_pointer_cast'):
            if cast in words:
                k = words.index(cast)
                if k + 1 < len(words) and words[k + 1] == '<':
                    end = _close(initializer, k + 1)
                    return {t.text for t in initializer[k + 2:end] if t.kind == 'id'}
        if words[0] == ':' and depth < 2:
            # range-for: the element of the container
            container = next((t.text for t in initializer[1:] if t.kind == 'id'), None)
            if container:
                classes = self.receiver_classes(function, container, depth + 1)
                return classes if isinstance(classes, set) else None
        first = initializer[0]
        if first.kind == 'id' and len(initializer) > 1 and initializer[1].text == '(':
            callees = self.by_name.get(first.text, [])
            if callees:
                types = set()
                for callee in callees:
                    types.update(t.text for t in callee.head if t.kind == 'id')
                return types
        return None

    # -- calls -------------------------------------------------------------

    def callees(self, function):
        """The functions a body calls, leaving out calls whose result the body
        casts away with (void) and the calls of `cut`."""
        body = function.body
        discarded = _discarded(body)
        targets = set()
        for i, token in enumerate(body):
            if token.kind != 'id' or token.text in _KEYWORDS or i in discarded:
                continue
            if (function.name, token.text) in self.cut:
                continue
            following = body[i + 1].text if i + 1 < len(body) else ''
            before = body[i - 1].text if i else ''
            if following != '(' and before != '&':
                continue
            candidates = self.by_name.get(token.text)
            if not candidates:
                continue
            if before in ('.', '->'):
                targets.update(self._member_targets(function, body, i, candidates))
            elif before == '::':
                qualifier = body[i - 2].text if i >= 2 else ''
                targets.update(c for c in candidates if qualifier in c.scope or qualifier == c.cls)
            else:
                own = [c for c in candidates if function.cls and c.cls == function.cls]
                free = [c for c in candidates if not c.cls]
                targets.update(own or free or candidates)
        return targets

    def _member_targets(self, function, body, i, candidates):
        methods = [c for c in candidates if c.cls]
        receiver = _receiver_name(body, i - 2)
        if receiver is None:
            return methods
        classes = self.receiver_classes(function, receiver)
        if classes == 'external':
            return []
        if classes:
            return [c for c in methods if c.cls in classes]
        hint = _name_hint(receiver)
        if hint:
            matching = [c for c in methods if hint in c.cls.lower()]
            if matching:
                return matching
        return methods

    # -- texts and their codes ----------------------------------------------

    def literals(self, function):
        """The sentence-like texts of a body: string literals (adjacent ones
        joined) and named text constants, outside log and assertion macros,
        each with the index of its first token."""
        body = function.body
        skipped = set()
        for i, token in enumerate(body):
            if (token.kind == 'id' and _LOG_MACRO.match(token.text) and i + 1 < len(body)
                    and body[i + 1].text == '('):
                skipped.update(range(i, _close(body, i + 1) + 1))
        found = []
        i = 0
        while i < len(body):
            token = body[i]
            if i in skipped:
                i += 1
                continue
            if token.kind == 'str':
                j = i
                text = ''
                while j < len(body) and body[j].kind == 'str':
                    text += body[j].text[1:-1]
                    j += 1
                if _is_sentence(text):
                    found.append((unescape(text), i))
                i = j
                continue
            if token.kind == 'id' and token.text in self.constants and _is_sentence(self.constants[token.text]):
                if not (i + 1 < len(body) and body[i + 1].text in ('=', '(')):
                    found.append((unescape(self.constants[token.text]), i))
            i += 1
        return found

    def code_at(self, function, index):
        """The ErrorCode of the error that the text at body[index] becomes,
        when it sits in an error record, an error status or a helper that
        makes one; None when the code is decided elsewhere."""
        body = function.body
        k = index - 1
        depth = 0
        while k >= 0:
            text = body[k].text
            if text == '}' and depth == 0:
                break
            if text in (')', '}', ']'):
                depth += 1
            elif text in ('(', '{', '['):
                if depth:
                    depth -= 1
                else:
                    code = self._code_of_opening(function, k, index)
                    if code is not None:
                        return code
                    if text == '{':
                        break
            elif text == ';' and depth == 0:
                break
            k -= 1
        # A local text that is later handed to an error: `text = "..."; Error(text)`.
        start = k + 1
        words = [t.text for t in body[start:index]]
        if '=' in words:
            variable = body[start + words.index('=') - 1].text
            for site in self._uses_as_text(function, variable):
                return site
        if 'throw' in words:
            return 1
        return None

    def _code_of_opening(self, function, k, index):
        """The code of the error whose text argument opens at body[k] and
        holds body[index]; None when no error opens there."""
        found = self._error_at(function, k)
        if found is None:
            return None
        code, position = found
        arguments = _argument_spans(function.body, k)
        inside = position < len(arguments) and arguments[position][0] <= index < arguments[position][1]
        # A helper's text argument, or any argument of a record or status.
        return code if inside or function.body[k].text == '{' or position == 0 else None

    def _error_at(self, function, k):
        """(code, position of the text argument) of the error record, status
        or helper that body[k] ('(' or '{') opens; None for anything else."""
        body = function.body
        if k == 0 or body[k].text not in ('(', '{'):
            return None
        before = body[k - 1].text
        if body[k].text == '(':
            if before in _STATUS_HELPERS:
                return _STATUS_HELPERS[before], 0
            if before == 'MakeErrorStatus':
                return (int(body[k + 1].text), 1) if k + 1 < len(body) and body[k + 1].kind == 'num' else None
            if before in self.wrappers:
                position, code = self._wrapper(function, before)
                return code, position
            return None
        inner = body[k + 1:k + 4]
        if len(inner) == 3 and inner[0].text in self.kind_codes and inner[1].text == '::':
            return self.kind_codes[inner[0].text].get(inner[2].text, 1), 1
        return None

    def _uses_as_text(self, function, variable):
        body = function.body
        codes = []
        for k, token in enumerate(body):
            if token.text != variable or k == 0:
                continue
            j = k - 1
            if j >= 4 and [t.text for t in body[j - 3:j + 1]] == ['std', '::', 'move', '(']:
                j -= 4  # std::move(text)
            code = self._code_of_opening(function, j, k) if j >= 0 else None
            if code is not None:
                codes.append(code)
        return codes

    def dynamic_sites(self, function):
        """Errors a body makes from a text it does not spell (another error's
        text, an exception's): (code, the text expression)."""
        body = function.body
        parameters = _parameters(function)
        sites = []
        for k in range(len(body)):
            argument = self._text_argument(function, k)
            if argument is None:
                continue
            code, tokens = argument
            if any(t.kind == 'str' or t.text in self.constants for t in tokens):
                continue
            names = _text_names(tokens)
            if len(names) == 1 and (names[0] in parameters or self._assigned_literal(function, names[0])):
                continue  # a helper that wraps its argument, or a text spelled above
            sites.append((code, ' '.join(t.text for t in tokens)))
        return sites

    def _text_argument(self, function, k):
        """(code, tokens of the text argument) of the error opening at
        body[k]; None when none opens there."""
        found = self._error_at(function, k)
        if found is None:
            return None
        code, position = found
        arguments = _arguments(function.body, k)
        return (code, arguments[position]) if position < len(arguments) else None

    def _assigned_literal(self, function, variable):
        body = function.body
        for k, token in enumerate(body):
            if token.text == variable and k + 1 < len(body) and body[k + 1].text == '=':
                rest = body[k + 2:k + 8]
                if any(t.kind == 'str' for t in rest):
                    return True
        return False

    def _find_wrappers(self):
        """Helpers that turn a text argument into an error: name -> {file:
        (argument position, code)}."""
        self.wrappers = defaultdict(dict)
        changed = True
        while changed:
            changed = False
            for function in self.functions:
                if function.path in self.wrappers.get(function.name, {}):
                    continue
                parameters = _parameters(function)
                if not parameters:
                    continue
                found = self._wrapping(function, parameters)
                if found is not None:
                    self.wrappers[function.name][function.path] = found
                    changed = True

    def _wrapper(self, caller, name):
        """The helper `name` as `caller` sees it: its own file's first."""
        by_file = self.wrappers[name]
        return by_file.get(caller.path) or next(iter(by_file.values()))

    def _wrapping(self, function, parameters):
        for k in range(len(function.body)):
            argument = self._text_argument(function, k)
            if argument is None:
                continue
            code, tokens = argument
            names = _text_names(tokens)
            if len(names) == 1 and names[0] in parameters:
                return parameters.index(names[0]), code
        return None

    def _read_error_codes(self):
        """The kind -> ErrorCode table of every error record, from the
        server's own ApiErrorCode functions."""
        numbers = {}
        for name, value in re.findall(r'constexpr int (k\w+) = (\d+);',
                                      (SERVER / 'src' / 'error_status.cpp').read_text()):
            numbers[name] = int(value)
        self.kind_codes = {}
        for function in self.functions:
            if function.name != 'ApiErrorCode':
                continue
            record = next(t.text for t in function.head if t.text in ('CaptureError', 'AddAnalyzerError',
                                                                     'ExportError'))
            table = {}
            pending = []
            words = [t.text for t in function.body]
            for k, word in enumerate(words):
                if word == 'case' and words[k + 1] == record and words[k + 2] == '::':
                    pending.append(words[k + 3])
                elif word == 'return' and pending:
                    for kind in pending:
                        table[kind] = numbers[words[k + 1]]
                    pending = []
            self.kind_codes[record] = table

    def reachable(self, call):
        start = [f for f in self.functions if f.name == 'Do' + call and f.cls == 'ServiceImpl']
        seen = {}
        todo = list(start)
        while todo:
            function = todo.pop()
            if id(function) in seen:
                continue
            seen[id(function)] = function
            todo.extend(self.callees(function))
        return list(seen.values())


def _discarded(body):
    """Indexes of the tokens of statements that start with (void)."""
    indexes = set()
    start = True
    for k, token in enumerate(body):
        if start and [t.text for t in body[k:k + 3]] == ['(', 'void', ')']:
            end = k
            depth = 0
            while end < len(body):
                if body[end].text in ('(', '{', '['):
                    depth += 1
                elif body[end].text in (')', '}', ']'):
                    depth -= 1
                elif body[end].text == ';' and depth == 0:
                    break
                end += 1
            indexes.update(range(k, end))
        start = token.text in (';', '{', '}')
    return indexes


def _has_initializer_list(statement):
    depth = 0
    for k, s in enumerate(statement):
        if s.text == '(':
            depth += 1
        elif s.text == ')':
            depth -= 1
            if depth == 0 and k + 1 < len(statement) and statement[k + 1].text == ':':
                return True
    return False


def _declared_name(statement, paren):
    qualified = []
    k = paren - 1
    while k >= 0 and statement[k].kind == 'id':
        qualified.insert(0, statement[k].text)
        if k >= 1 and statement[k - 1].text == '~':
            k -= 1
        if k >= 2 and statement[k - 1].text == '::':
            k -= 2
        else:
            break
    return qualified or ['<anonymous>']


def _angle_depth(tokens, k):
    depth = 0
    for s in tokens[:k]:
        if s.text == '<':
            depth += 1
        elif s.text == '>':
            depth = max(0, depth - 1)
    return depth


def _receiver_name(body, k):
    """The most telling identifier of the object expression ending at body[k]."""
    while k >= 0:
        token = body[k]
        if token.text in (')', ']'):
            k = _open(body, k) - 1
            continue
        if token.kind != 'id':
            return None
        if token.text not in _GENERIC:
            return token.text
        if k >= 1 and body[k - 1].text in ('.', '->'):
            k -= 2
            continue
        return None
    return None


def _name_hint(name):
    if re.match(r'^m[A-Z]', name):
        name = name[1:]
    name = name.lower()
    if name.endswith('s') and len(name) > 3:
        name = name[:-1]
    return name if len(name) >= 3 else None


_NOT_DECLARING = {'return', 'else', 'case', 'throw', 'new', 'delete', 'co_return', 'using', 'namespace', 'goto'}
_DECLARATION_END = {'=', ';', ',', ')', '{', '(', ':', '['}
_DECLARATION_BEFORE = {'*', '&', '&&', '>'}


def _declaration_of(tokens, name):
    for k, token in enumerate(tokens):
        if token.kind != 'id' or token.text != name or k == 0:
            continue
        following = tokens[k + 1].text if k + 1 < len(tokens) else ''
        before = tokens[k - 1]
        if following not in _DECLARATION_END:
            continue
        if before.text in _DECLARATION_BEFORE or (before.kind == 'id' and before.text not in _NOT_DECLARING):
            if k >= 2 and tokens[k - 2].text in ('.', '->'):
                continue
            return k
    return None


def _local_type(tokens, name):
    k = _declaration_of(tokens, name)
    if k is None:
        return None
    identifiers = set()
    depth = 0
    j = k - 1
    while j >= 0:
        text = tokens[j].text
        if text == '>':
            depth += 1
        elif text == '<':
            if depth == 0:
                break
            depth -= 1
        elif text in ('(', ';', '{', '}', ')') or (text == ',' and depth == 0):
            break
        elif tokens[j].kind == 'id':
            identifiers.add(text)
        j -= 1
    return identifiers


def _initializer(tokens, name):
    k = _declaration_of(tokens, name)
    if k is None or k + 1 >= len(tokens):
        return []
    start = k + 1
    if tokens[start].text in ('=', '{', '('):
        start += 1
    elif tokens[start].text != ':':
        return []
    end = start
    depth = 0
    while end < len(tokens):
        text = tokens[end].text
        if text in ('(', '{', '['):
            depth += 1
        elif text in (')', '}', ']'):
            if depth == 0:
                break
            depth -= 1
        elif text == ';' and depth == 0:
            break
        end += 1
    return tokens[start:end]


def _is_sentence(text):
    """Whether a literal reads as a message: it starts with a capital, a
    quote or a placeholder and holds a blank."""
    return bool(re.match(r'^(?:[A-Z{]|\\")', text)) and ' ' in text


def _parameters(function):
    head = function.head
    try:
        start = next(k for k, t in enumerate(head) if t.text == '(' and k and head[k - 1].text == function.name)
    except StopIteration:
        return []
    end = _close(head, start)
    names = []
    depth = 0
    previous = None
    for token in head[start + 1:end + 1]:
        if token.text in ('<', '(', '['):
            depth += 1
        elif token.text in ('>', ']') or (token.text == ')' and depth):
            depth -= 1
        if token.text in (',', ')', '=') and depth == 0 and previous is not None and previous.kind == 'id':
            names.append(previous.text)
        previous = token
    return names


def _text_names(tokens):
    """The identifiers of a text argument, without std::move and
    std::string."""
    return [t.text for t in tokens if t.kind == 'id' and t.text not in ('std', 'move', 'string')]


def _argument_spans(body, k):
    """[start, end) token indexes of each argument of the call or braces
    opened at body[k]."""
    end = _close(body, k)
    spans = []
    start = k + 1
    depth = 0
    for j in range(k + 1, end):
        text = body[j].text
        if text in ('(', '{', '[', '<'):
            depth += 1
        elif text in (')', '}', ']', '>'):
            depth -= 1
        elif text == ',' and depth == 0:
            spans.append((start, j))
            start = j + 1
    spans.append((start, end))
    return spans


def _arguments(body, k):
    """The tokens of each argument of the call or braces opened at body[k]."""
    return [body[start:end] for start, end in _argument_spans(body, k)]


def unescape(text):
    return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), text)
