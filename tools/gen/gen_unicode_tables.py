#!/usr/bin/env python3
"""Generates runtime/core/unicode_tables.inc: the case pairs, the display
width ranges and the Windows-1251 map used by runtime/core.

Inputs (the Unicode character database, as installed by Debian's
unicode-data package): UnicodeData.txt, SpecialCasing.txt, DerivedAge.txt,
EastAsianWidth.txt and PropList.txt.

Case pairs follow Unicode 11.0: a character maps to the first code point of
its full case mapping (the unconditional special-casing entry when there is
one, else the simple mapping), and a pair is kept only when both code
points were assigned in 11.0 or earlier, so newer data never adds a pair.

Width ranges follow Unicode 14.0, the first version with U+1FAF0-U+1FAF6.
Zero width: the nonspacing and enclosing marks (Mn, Me), the Hangul Jamo
medial vowels and final consonants U+1160-U+11FF, the prepended
concatenation marks (U+0600-U+0605 and the like, which ride on the digits
after them) and U+061C ARABIC LETTER MARK; the other format characters,
U+00AD, U+200B and U+FEFF among them, keep width 1. Wide: East_Asian_Width
W or F, with the unassigned code points that default to W. Ambiguous:
East_Asian_Width A less the zero-width characters, so that a combining mark
never counts as wide.

Usage: gen_unicode_tables.py [UCD directory] > runtime/core/unicode_tables.inc
"""
import codecs
import sys

CASE_VERSION = (11, 0)
WIDTH_VERSION = (14, 0)
ZERO_WIDTH_FORMAT_CHARS = {0x061C}


def fields(path):
    """Yields the semicolon-separated fields of each data line."""
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                yield [x.strip() for x in line.split(';')]


def code_range(text):
    first, _, last = text.partition('..')
    return int(first, 16), int(last or first, 16)


def read_ages(ucd):
    age = {}
    for r, v in fields(ucd + '/DerivedAge.txt'):
        first, last = code_range(r)
        version = tuple(int(x) for x in v.split('.'))
        for c in range(first, last + 1):
            age[c] = version
    return age


def read_unicode_data(ucd):
    """General category, simple upper and simple lower mapping per code point."""
    category, upper, lower = {}, {}, {}
    range_start = None
    with open(ucd + '/UnicodeData.txt', encoding='utf-8') as f:
        for line in f:
            f = line.rstrip('\n').split(';')
            c = int(f[0], 16)
            if f[1].endswith(', First>'):
                range_start = c
                continue
            if f[1].endswith(', Last>'):
                for x in range(range_start, c + 1):
                    category[x] = f[2]
                continue
            category[c] = f[2]
            if f[12]:
                upper[c] = int(f[12], 16)
            if f[13]:
                lower[c] = int(f[13], 16)
    return category, upper, lower


def read_special_casing(ucd, upper, lower):
    """Replaces simple mappings by the first code point of an unconditional full mapping."""
    for f in fields(ucd + '/SpecialCasing.txt'):
        # code; lower; title; upper; [condition list;]
        if len(f) > 4 and f[4]:
            continue
        c = int(f[0], 16)
        lower[c] = int(f[1].split()[0], 16)
        upper[c] = int(f[3].split()[0], 16)


def case_pairs(mapping, age):
    pairs = []
    for c, m in sorted(mapping.items()):
        if c == m:
            continue
        if age.get(c, (99,)) > CASE_VERSION or age.get(m, (99,)) > CASE_VERSION:
            continue
        pairs.append((c, m))
    return pairs


def to_ranges(code_points):
    out = []
    for c in sorted(set(code_points)):
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def defaults_to_wide(c):
    return (0x3400 <= c <= 0x4DBF or 0x4E00 <= c <= 0x9FFF or 0xF900 <= c <= 0xFAFF
            or 0x20000 <= c <= 0x2FFFD or 0x30000 <= c <= 0x3FFFD)


def read_property(ucd, name):
    out = set()
    for r, v in fields(ucd + '/PropList.txt'):
        if v == name:
            first, last = code_range(r)
            out.update(range(first, last + 1))
    return out


def width_tables(ucd, age, category):
    def assigned_by(c):
        return c in age and age[c] <= WIDTH_VERSION

    zero = {c for c, g in category.items() if assigned_by(c) and g in ('Mn', 'Me')}
    zero.update(c for c in read_property(ucd, 'Prepended_Concatenation_Mark') if assigned_by(c))
    zero.update(ZERO_WIDTH_FORMAT_CHARS)
    zero.update(range(0x1160, 0x1200))

    eaw = {}
    for r, v in fields(ucd + '/EastAsianWidth.txt'):
        first, last = code_range(r)
        for c in range(first, last + 1):
            eaw[c] = v
    wide, ambiguous = set(), set()
    for c in range(0x110000):
        # A code point assigned after the width version still lies unassigned
        # in it and takes the default width of where it stands.
        later = c in age and age[c] > WIDTH_VERSION
        value = 'N' if later else eaw.get(c, 'N')
        if defaults_to_wide(c) and (later or c not in eaw):
            value = 'W'
        if value in ('W', 'F'):
            wide.add(c)
        elif value == 'A' and c not in zero:
            ambiguous.add(c)
    return to_ranges(zero), to_ranges(wide), to_ranges(ambiguous)


def cp1251_table():
    out = []
    for b in range(0x80, 0x100):
        try:
            out.append(ord(codecs.decode(bytes([b]), 'cp1251')))
        except UnicodeDecodeError:
            out.append(b)  # 0x98 is unassigned: it stands for itself
    return out


def emit_array(lines, decl, cells, per_row):
    """Append `decl = { ... };` with `cells` laid out `per_row` to a line."""
    lines.append(f'{decl} = {{')
    for i in range(0, len(cells), per_row):
        lines.append('    ' + ' '.join(cells[i:i + per_row]))
    lines.append('};')
    lines.append('')


def emit_pairs(lines, name, pairs, comment):
    lines.append(f'// {comment}: {len(pairs)} pairs.')
    emit_array(lines, f'inline constexpr CasePair {name}[]',
               [f'{{0x{c:04X}, 0x{m:04X}}},' for c, m in pairs], 6)


def emit_ranges(lines, name, ranges, comment):
    lines.append(f'// {comment}: {len(ranges)} ranges, as (first, last) word pairs.')
    emit_array(lines, f'inline constexpr uint32_t {name}[]',
               [f'0x{a:04X}, 0x{b:04X},' for a, b in ranges], 6)


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else '/usr/share/unicode'
    age = read_ages(ucd)
    category, upper, lower = read_unicode_data(ucd)
    read_special_casing(ucd, upper, lower)
    to_upper = case_pairs(upper, age)
    to_lower = case_pairs(lower, age)
    zero, wide, ambiguous = width_tables(ucd, age, category)

    lines = [
        '// Generated by tools/gen/gen_unicode_tables.py from the Unicode character',
        '// database (UnicodeData, SpecialCasing, DerivedAge, EastAsianWidth,',
        '// PropList). Do not edit: change the generator and run it again.',
        '//',
        '// Case pairs: Unicode 11.0, the first code point of the full mapping,',
        '// sorted by the first value. Width ranges: Unicode 14.0, inclusive,',
        '// sorted and disjoint, two words each.',
        '#pragma once',
        '',
        '#include <cstdint>',
        '',
        'namespace kiv::unicode::tables {',
        '',
        'struct CasePair {',
        '  int32_t from;',
        '  int32_t to;',
        '};',
        '',
    ]
    emit_pairs(lines, 'kUpperPairsBmp', [p for p in to_upper if p[0] <= 0xFFFF], 'U+0000-U+FFFF to upper case')
    emit_pairs(lines, 'kLowerPairsBmp', [p for p in to_lower if p[0] <= 0xFFFF], 'U+0000-U+FFFF to lower case')
    emit_pairs(lines, 'kUpperPairsSupplementary', [p for p in to_upper if p[0] > 0xFFFF],
               'Supplementary planes to upper case')
    emit_pairs(lines, 'kLowerPairsSupplementary', [p for p in to_lower if p[0] > 0xFFFF],
               'Supplementary planes to lower case')
    emit_ranges(lines, 'kZeroWidthRanges', zero, 'Zero display columns')
    emit_ranges(lines, 'kWideRanges', wide, 'Two display columns')
    emit_ranges(lines, 'kAmbiguousRanges', ambiguous, 'Two columns in East Asian contexts only')

    table = cp1251_table()
    lines.append('// Windows-1251: the code points of the bytes 0x80-0xFF.')
    emit_array(lines, 'inline constexpr char16_t kCp1251High[128]', [f'0x{c:04X},' for c in table], 8)
    lines.append('}  // namespace kiv::unicode::tables')
    sys.stdout.write('\n'.join(lines) + '\n')


main()
