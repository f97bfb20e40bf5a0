#!/usr/bin/env python3
"""Generates runtime/lexer/lexer_tables.inc: the byte classes, the
transition table and the per-state tables of the lexer's automaton.

The rows below are the readable source: one line per working state, in the
form  "S<n> | <target for every class not listed> | <class labels> -> <target>; ...".
(";" is both the class of the semicolon and the separator after a target.)
Targets are S<n> (a working state) or T<k> (a final state, token type k,
state number 65 + k). Usage: gen_lexer_tables.py > runtime/lexer/lexer_tables.inc
"""

# Class labels in class-number order (0-39).
CLASSES = ['blank', 'LF', '1-9', '0', '[', ']', '(', ')', '{', '}', '"', '#', "'", ':', 'x', 'T', 'h', 'e', 'E',
           'hex', 'HEX', '/', 'bslash', '<', '>', '=', '%', ',', ';', '@', '.', '$', '+', '-', '^', 'ctrl', 'cont',
           'other', 'bad', 'end']
CLASS_OF_LABEL = {label: i for i, label in enumerate(CLASSES)}

# Single bytes of the one-byte classes.
BYTE_CLASSES = {
    0x0A: 'LF', 0x5B: '[', 0x5D: ']', 0x28: '(', 0x29: ')', 0x7B: '{', 0x7D: '}', 0x22: '"', 0x23: '#', 0x27: "'",
    0x3A: ':', 0x78: 'x', 0x58: 'x', 0x54: 'T', 0x68: 'h', 0x65: 'e', 0x45: 'E', 0x2F: '/', 0x5C: 'bslash',
    0x3C: '<', 0x3E: '>', 0x3D: '=', 0x25: '%', 0x2C: ',', 0x3B: ';', 0x40: '@', 0x2E: '.', 0x24: '$',
    0x2B: '+', 0x2D: '-', 0x5E: '^', 0x09: 'blank', 0x0D: 'blank', 0x20: 'blank', 0x00: 'end',
}

# Flag bits OR-ed over the bytes of a token.
FLAGS = {
    '%': 0x00040000, '>': 0x00080000, '<': 0x00100000, '+': 0x00200000, '-': 0x00200000, '\0': 0x00400000,
    '#': 0x00800000, 'e': 0x01000000, 'E': 0x01000000, "'": 0x02000000, ':': 0x04000000, ',': 0x08000000,
    '.': 0x10000000, '^': 0x20000000,
}
FLAG_UTF8_2_3 = 0x40000000  # lead bytes C2-EF
FLAG_UTF8_4 = 0x80000000    # lead bytes F0-F7


def class_of(b):
    if b in BYTE_CLASSES:
        return BYTE_CLASSES[b]
    c = chr(b)
    if '1' <= c <= '9':
        return '1-9'
    if c == '0':
        return '0'
    if c in 'abcdf':
        return 'hex'
    if c in 'ABCDF':
        return 'HEX'
    if b < 0x20:
        return 'ctrl'
    if 0x7F <= b <= 0xBF:
        return 'cont'
    if b in (0xC0, 0xC1) or b >= 0xF8:
        return 'bad'
    return 'other'  # the rest of printable ASCII and the lead bytes C2-F7


def flags_of(b):
    f = FLAGS.get(chr(b), 0)
    if 0xC2 <= b <= 0xEF:
        f |= FLAG_UTF8_2_3
    if 0xF0 <= b <= 0xF7:
        f |= FLAG_UTF8_4
    return f


ROWS = r'''
S0 | S52 | blank LF ctrl -> S0; 1-9 0 -> S23; [ -> T3; ] -> T4; ( -> T5; ) -> T6; { -> T7; } bslash cont bad -> T2; " -> S2; # -> S16; ' : -> S51; E HEX -> S40; / -> S13; < -> S43; = -> S58; % -> S6; , -> T13; ; -> S1; @ -> S57; . -> S49; $ -> S36; + - -> S47; end -> T1
S1 | S1 | LF end -> T12; bad -> T2
S2 | S2 | LF bad end -> T2; " -> T14; ^ -> S3
S3 | S2 | bad end -> T2
S4 | S4 | { -> T7; } -> T8; ^ -> S5; bad end -> T2
S5 | S4 | bad end -> T2
S6 | S7 | blank LF [ ] ( ) } ; @ ctrl end -> T15; { -> S10; " -> S8; : -> S54; % -> S9; bad -> T2
S7 | S7 | blank LF [ ] ( ) { } : ; @ end -> T20; " bad -> T2
S8 | S8 | LF bad end -> T2; " -> T20
S9 | S7 | blank LF [ ] ( ) } " bslash ; ctrl end -> T15; { -> S10; % -> S9; bad -> T2
S10 | S10 | } -> S11; bad end -> T2
S11 | S10 | } -> S11; % -> S12; bad end -> T2
S12 | T2 | blank LF [ ] ( ) { " < ; ctrl end -> T35; % -> S12
S13 | S14 | blank LF [ ] ( ) { } " # ; @ ctrl end -> T15; : -> S53; / -> S15; , bad -> T2
S14 | S14 | blank LF [ ] ( ) { } " / ; @ ctrl end -> T18; : , bad -> T2
S15 | S52 | blank LF [ ] ( ) { } " # ; @ ctrl end -> T15; / -> S15; % , $ bad -> T2
S16 | S22 | blank LF ] ) } : < > , bad -> T2; [ -> T9; ( -> S21; { -> S17; " -> S19; ; @ ctrl end -> T16
S17 | T2 | blank LF 1-9 0 x T h e E hex HEX / = + other -> S17; } -> T21; ; -> S18
S18 | S18 | LF -> S17; bad end -> T2
S19 | S19 | " -> T19; ^ -> S20; bad end -> T2
S20 | S19 | bad end -> T2
S21 | S21 | ) -> T11; bad end -> T2
S22 | S22 | blank LF [ ] ( ) { } " ; @ ctrl end -> T16; : / bad -> T2
S23 | T17 | 1-9 0 ' -> S23; # -> S16; : -> S31; x -> S33; T / - -> S30; h -> S42; e -> S26; E -> S27; hex bslash > = $ + ^ cont other bad -> T2; HEX -> S39; % -> T22; @ -> S56; . -> S24
S24 | T2 | blank LF [ ] ( ) { } " / < , ; ctrl end -> T23; 1-9 0 ' -> S25; # -> S28; x -> S33; e E -> S26; % -> T22
S25 | T23 | 1-9 0 ' -> S25; # T h hex HEX bslash > = $ + - ^ cont other bad -> T2; x -> S33; e E -> S26; % -> T22; @ -> S56; . -> S29
S26 | T2 | blank LF [ ] ( ) { } " : / < , ; ctrl end -> T23; 1-9 0 + - -> S26; @ -> S56
S27 | T2 | blank LF [ ] ( ) { } " : / < , ctrl end -> T23; 1-9 0 -> S27; h -> S42; E HEX -> S40; % -> T22; @ -> S56; . -> S29; + - -> S26
S28 | T24 | 1-9 -> T23; # ' : % @ $ ^ bad -> T2; x T h e E hex HEX > = . + - cont other -> S28
S29 | T2 | blank LF [ ] ( ) { } " : / < ; ctrl end -> T25; 1-9 0 . -> S29
S30 | S30 | blank LF [ ] ( ) { } " < ; $ ctrl end -> T26; % , @ ^ cont bad -> T2
S31 | T2 | 1-9 0 -> S32
S32 | T2 | blank LF [ ] ( ) { } " / < ; ctrl end -> T29; 1-9 0 : . -> S32
S33 | T2 | 1-9 0 + - -> S34; @ -> S56
S34 | T2 | blank LF [ ] ( ) { } " : / < ; ctrl end -> T27; 1-9 0 e E . -> S34; @ -> S56
S35 | T2 | blank 1-9 0 ] # e E hex HEX , . + - other -> S35; ) -> T28
S36 | T2 | 1-9 0 -> S37
S37 | T2 | blank LF [ ] ( ) { } " # : / < ; ctrl end -> T30; 1-9 0 ' -> S37; . -> S38
S38 | T2 | blank LF [ ] ( ) { } " # : / < ; ctrl end -> T30; 1-9 0 ' -> S38
S39 | T2 | 1-9 0 E HEX -> S39; h -> S41; @ -> S56
S40 | S52 | blank LF [ ] ( ) { } " # bslash ; ctrl end -> T15; 1-9 0 E HEX -> S40; : -> S53; h -> S41; / -> T10; % , bad -> T2; @ -> S56; $ -> S37
S41 | S52 | blank LF [ ] ( ) { } " bslash ; ctrl end -> T34; # % , bad -> T2; : -> S53; / -> T10; @ -> S56; $ -> S37
S42 | T2 | blank LF [ ] ( ) { } " bslash < ; ctrl end -> T34; / -> T10; @ -> S56; $ -> S37
S43 | S44 | blank LF [ ] ( ) { } " ; ctrl end -> T15; ' -> S46; : -> S53; < -> S43; > = - -> S52; bad -> T2
S44 | S44 | " -> S45; ' -> S46; > -> T31; bad end -> T2
S45 | S45 | " -> S44; bad end -> T2
S46 | S46 | ' -> S44; bad end -> T2
S47 | S52 | blank LF [ ] ( ) { } " # bslash ; ctrl end -> T15; 1-9 0 -> S23; ' % ^ bad -> T2; / -> T10; . -> S49; $ -> S37
S48 | S52 | blank LF [ ] ( ) { } " # bslash ; ctrl end -> T15; ' % $ ^ bad -> T2; / -> T10
S49 | S52 | blank LF [ ] ( ) { } " # bslash ; ctrl end -> T15; 1-9 0 + - -> S50; : -> S53; / -> T10; % , $ bad -> T2; @ -> S56
S50 | T2 | blank LF [ ] ( ) { } " : / < ctrl end -> T23; 1-9 0 e E + - -> S50; x -> S33; % -> T22; @ -> S56
S51 | T2 | x T h e E hex HEX > . ^ cont other -> S52; / -> S13; < -> S43; = -> S58; % -> S54; + - -> S48
S52 | S52 | blank LF [ ] ( ) { } " # bslash < ; ctrl end -> T15; : -> S53; / -> T10; % , bad -> T2; @ -> S56; $ -> S36
S53 | S55 | blank LF [ ] ( ) { } " bslash ; ctrl end -> T15; < bad -> T2
S54 | T2 | blank LF [ ] ( ) { } bslash ; ctrl end -> T15; % -> S54
S55 | S55 | blank LF [ ] ( ) { } " bslash < ; ctrl end -> T32; > ^ bad -> T2
S56 | S56 | blank LF [ ] ( ) { } " / bslash < ; ctrl end -> T33; # ' : > = , @ $ ^ bad -> T2
S57 | S57 | blank LF [ ] ( ) { } " < ; ctrl end -> T36; # ' bslash > = , @ $ ^ bad -> T2
S58 | S52 | blank LF [ ] ( ) { } " : bslash ; ctrl end -> T15; # % , @ $ bad -> T2; / -> T10
S59 | T2 | 1-9 0 -> S60; ( -> T5; ) -> T6; " -> S2; # -> S63; ' : -> S61; x T h e E hex HEX > = . cont other -> S62; < -> S43; @ -> S57; $ -> S36; + - -> S64
S60 | T2 | blank LF [ ] ( ) { } " : / < ; ctrl end -> T17; 1-9 0 ' -> S60; x -> S33; e E -> S26; % -> T22; @ -> S56; . -> S24
S61 | T2 | x T h e E hex HEX < > = . + - cont other -> S62
S62 | S62 | blank LF [ ] ( ) { } " : / bslash ; ctrl end -> T15; # % , bad -> T2; @ -> S56; $ -> S36
S63 | S22 | blank LF ] ( ) { } : / < > = , ; @ ctrl bad end -> T2; [ -> S21; " -> S19
S64 | T15 | 1-9 0 -> S60; # ' < % , ^ bad -> T2; x T h e E hex HEX > = . cont other -> S62; @ -> S56; $ -> S36; + - -> S64
'''

# The datatype a working state is reading: the type named by a syntax error
# raised on a bad byte met in that state (0: none, the bad-char error).
WORKING_DATATYPES = {
    0: 0, 1: 0, 2: 'string', 3: 'string', 4: 'string', 5: 'string', 6: 'file', 7: 'file', 8: 'file', 9: 'file',
    10: 'string', 11: 'string', 12: 'string', 13: 'refinement', 14: 'refinement', 15: 'word', 16: 'issue',
    17: 'binary', 18: 'binary', 19: 'char', 20: 'char', 21: 0, 22: 'issue', 23: 'integer', 24: 'float',
    25: 'float', 26: 'float', 27: 'float', 28: 'float', 29: 'tuple', 30: 'date', 31: 'time', 32: 'time',
    33: 'pair', 34: 'pair', 35: 'point2D', 36: 'money', 37: 'money', 38: 'money', 39: 'integer', 40: 'word',
    41: 'integer', 42: 'integer', 43: 'tag', 44: 'tag', 45: 'tag', 46: 'tag', 47: 'word', 48: 'word', 49: 'word',
    50: 'float', 51: 'word', 52: 'word', 53: 'word', 54: 'word', 55: 'url', 56: 'email', 57: 'ref', 58: 'word',
    59: 'path', 60: 'integer', 61: 'word', 62: 'word', 63: 'issue', 64: 'word',
}
# The datatype each token type produces (0 for structural tokens).
TOKEN_DATATYPES = {
    2: 'error', 8: 'string', 14: 'string', 15: 'word', 16: 'issue', 17: 'integer', 18: 'refinement', 19: 'char',
    20: 'file', 21: 'binary', 22: 'percent', 23: 'float', 24: 'float', 25: 'tuple', 26: 'date', 27: 'pair',
    28: 'point2D', 29: 'time', 30: 'money', 31: 'tag', 32: 'url', 33: 'email', 34: 'integer', 35: 'string',
    36: 'ref',
}
# The type-id enumerators of the names above.
TYPE_IDENT = {
    'string': 'T_string', 'file': 'T_file', 'refinement': 'T_refinement', 'word': 'T_word', 'issue': 'T_issue',
    'binary': 'T_binary', 'char': 'T_char_', 'integer': 'T_integer', 'float': 'T_float_', 'tuple': 'T_tuple',
    'date': 'T_date', 'time': 'T_time', 'pair': 'T_pair', 'point2D': 'T_point2d', 'money': 'T_money',
    'tag': 'T_tag', 'url': 'T_url', 'email': 'T_email', 'ref': 'T_ref', 'path': 'T_path', 'error': 'T_error',
    'percent': 'T_percent',
}

WORKING_STATES = 65
FINAL_BASE = 65
TOKEN_TYPES = 36


def target(t):
    if t[0] == 'S':
        n = int(t[1:])
        assert 0 <= n < WORKING_STATES, t
        return n
    k = int(t[1:])
    assert 1 <= k <= TOKEN_TYPES, t
    return FINAL_BASE + k


def parse_rows():
    table = {}
    for line in ROWS.strip().split('\n'):
        state, default, listed = [part.strip() for part in line.split('|')]
        n = int(state[1:])
        assert n not in table, state
        row = [target(default)] * len(CLASSES)
        seen = set()
        # Groups are "labels -> target" separated by "; " after a target
        # (";" is also a class label, so the text is read word by word).
        labels, words = [], listed.split()
        i = 0
        while i < len(words):
            if words[i] == '->':
                to = target(words[i + 1].rstrip(';'))
                for label in labels:
                    c = CLASS_OF_LABEL[label]
                    assert c not in seen, (state, label)
                    seen.add(c)
                    row[c] = to
                labels, i = [], i + 2
            else:
                labels.append(words[i])
                i += 1
        assert not labels, state
        table[n] = row
    assert sorted(table) == list(range(WORKING_STATES))
    return [table[n] for n in range(WORKING_STATES)]


def main():
    rows = parse_rows()
    out = ['// Generated by tools/gen/gen_lexer_tables.py: do not edit by hand.',
           '// The lexer automaton: byte classes with their flags, the transition',
           '// table, and the per-state and per-class tables.',
           '',
           '// Class in the low 8 bits, flag bits above, for every byte.',
           'inline constexpr uint32_t kByteClass[256] = {']
    for b in range(0, 256, 8):
        cells = ', '.join(f'0x{(flags_of(x) | CLASS_OF_LABEL[class_of(x)]):08X}' for x in range(b, b + 8))
        out.append(f'    {cells},  // {b:02X}')
    out.append('};')
    out.append('')
    out.append(f'// Next state by working state and class ({WORKING_STATES} x {len(CLASSES)}).')
    out.append(f'inline constexpr uint8_t kTransition[{WORKING_STATES}][{len(CLASSES)}] = {{')
    for n, row in enumerate(rows):
        out.append('    {' + ', '.join(str(x) for x in row) + f'}},  // S{n}')
    out.append('};')
    out.append('')
    total = FINAL_BASE + TOKEN_TYPES + 1
    out.append('// Token-start bytes skipped on entering a state: 1 for state 0 only.')
    out.append(f'inline constexpr uint8_t kSkip[{total}] = {{' +
               ', '.join('1' if s == 0 else '0' for s in range(total)) + '};')
    out.append('')
    out.append('// Lines added per byte consumed, by class: 1 for a line feed.')
    out.append(f'inline constexpr uint8_t kLineIncrement[{len(CLASSES)}] = {{' +
               ', '.join('1' if c == 'LF' else '0' for c in CLASSES) + '};')
    out.append('')
    out.append('// The datatype a state reads (working states) or yields (final states).')
    out.append(f'inline constexpr uint8_t kStateDatatype[{total}] = {{')
    for s in range(total):
        if s < WORKING_STATES:
            d, label = WORKING_DATATYPES[s], f'S{s}'
        elif s == FINAL_BASE:
            d, label = 0, 'unused'
        else:
            d, label = TOKEN_DATATYPES.get(s - FINAL_BASE, 0), f'T{s - FINAL_BASE}'
        out.append(f'    {TYPE_IDENT[d] if d else 0},  // {label}')
    out.append('};')
    print('\n'.join(out))


if __name__ == '__main__':
    main()
