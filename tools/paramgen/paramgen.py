#!/usr/bin/env python3
"""Generates the parameter table from src/params/params.tsv and choices.tsv.

params.tsv: one row a parameter or a numbered family (name ending in "_"
and a member count); columns name, members, kind, default, min, max,
choices, flags, change, group, oid (the private-MIB object below the
enterprise, a family's ending in ".n" for the row; "-" for none). choices.tsv: table, value, label, label2,
translated ("T"). Writes param_block.h (one typed member per parameter,
in strcmp order), param_table_data.cpp (the choice tables and the
construction of every parameter) and auto_mib_data.cpp (the private MIB's
object table, with its constants, in OID order).

usage: paramgen.py PARAMS.tsv CHOICES.tsv OUTDIR
"""
import os
import sys

KINDS = {
    'int': 'IntParam', 'bool': 'BoolParam', 'text': 'StringParam', 'choice': 'P3List',
    'ip4': 'Ip4Address', 'ip6': 'Ip6Address', 'mac': 'MacAddress',
}
FLAGS = {
    'READ_ONLY': 'PF_READ_ONLY', 'INTERNAL': 'PF_INTERNAL', 'SECRET': 'PF_SECRET',
    'TRANSLATED': 'PF_TRANSLATED', 'VOLATILE': 'PF_VOLATILE', 'HASHED': 'PF_HASHED',
    'PER_PORT': 'PF_PER_PORT', 'INDEXED': 'PF_INDEXED', 'DEVICE_ROW': 'PF_DEVICE_ROW',
    'SNMP_TEXT': 'PF_SNMP_TEXT',
    'FEAT_EMAIL': 'FEAT_EMAIL', 'FEAT_ACCCTRL': 'FEAT_ACCCTRL', 'FEAT_WLAN': 'FEAT_WLAN',
    'FEAT_POSWITCH': 'FEAT_POSWITCH', 'FEAT_UCOMP': 'FEAT_UCOMP', 'FEAT_IP4VLAN': 'FEAT_IP4VLAN',
    'FEAT_DISPLAY': 'FEAT_DISPLAY', 'FEAT_POWER_LINK': 'FEAT_POWER_LINK', 'FEAT_BEEPER': 'FEAT_BEEPER',
    'FEAT_SDCARD': 'FEAT_SDCARD', 'FEAT_RELAY': 'FEAT_RELAY',
}
CHANGES = {'save': 'PF_SAVE', 'reconfigure': 'PF_RECONFIGURE', 'restart': None, 'none': None}


def fail(where, message):
    sys.exit(f'paramgen: {where}: {message}')


def rows(path):
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            yield f'{os.path.basename(path)}:{number}', line.split('\t')


def c_string(text):
    out = []
    for ch in text:
        if ch in '\\"':
            out.append('\\' + ch)
        elif ord(ch) < 0x20:
            out.append('\\%03o' % ord(ch))
        else:
            out.append(ch)
    # "??" sequences would be trigraph candidates for old compilers.
    return '"' + ''.join(out).replace('??', '?""?') + '"'


def identifier(name):
    return ''.join(c if c.isalnum() else '_' for c in name)


def load_choices(path):
    tables = {}
    for where, cols in rows(path):
        if len(cols) != 5:
            fail(where, f'{len(cols)} columns, want 5')
        table, value, label, label2, translated = cols
        if translated not in ('', 'T'):
            fail(where, f'translated column "{translated}"')
        tables.setdefault(table, []).append((value, label, label2, translated == 'T'))
    return tables


def load_params(path, tables):
    params = []
    for where, cols in rows(path):
        if len(cols) != 11:
            fail(where, f'{len(cols)} columns, want 11')
        name, members, kind, default, lo, hi, choices, flags, change, group, oid = cols
        if kind not in KINDS:
            fail(where, f'unknown kind "{kind}"')
        if change not in CHANGES:
            fail(where, f'unknown change class "{change}"')
        flag_list = [f for f in flags.split(',') if f]
        for f in flag_list:
            if f not in FLAGS:
                fail(where, f'unknown flag "{f}"')
        if (change == 'none') != ('VOLATILE' in flag_list):
            fail(where, 'change "none" goes with VOLATILE and only with it')
        if (lo == '') != (hi == ''):
            fail(where, 'a range needs both ends')
        if kind == 'choice':
            if choices not in tables:
                fail(where, f'unknown choice table "{choices}"')
            if lo:
                fail(where, 'a choice has no range')
        elif choices:
            fail(where, 'only a choice names a choice table')
        if kind == 'text' and not lo:
            fail(where, 'a text needs its length range')
        entry = dict(kind=kind, default=default, lo=lo, hi=hi, choices=choices, flags=flag_list,
                     change=change, group=group, where=where)
        if oid != '-' and (not oid or any(not x.isdigit() for x in oid.split('.')[:-1]) or
                           not (oid.split('.')[-1].isdigit() or (members and oid.endswith('.n')))):
            fail(where, f'OID "{oid}"')
        if members:
            if not name.endswith('_') or not members.isdigit() or int(members) < 1:
                fail(where, 'a family is "<name>_" with a member count')
            for n in range(1, int(members) + 1):
                row_oid = '-' if oid == '-' else oid[:-1] + str(n)
                params.append(dict(entry, name=f'{name}{n}', oid=row_oid))
        else:
            params.append(dict(entry, name=name, oid=oid))
    params.sort(key=lambda p: p['name'].encode())
    for a, b in zip(params, params[1:]):
        if a['name'] == b['name']:
            fail(b['where'], f'"{b["name"]}" twice')
    return params


def flags_expr(p):
    parts = [FLAGS[f] for f in p['flags']]
    if CHANGES[p['change']]:
        parts.append(CHANGES[p['change']])
    return ' | '.join(parts) if parts else '0'


def construct(p, ranges):
    kind, name, d = p['kind'], c_string(p['name']), p['default']
    flags = flags_expr(p)
    rng = ranges.get((p['lo'], p['hi'])) if p['lo'] else None
    count = '2' if rng else '0'
    rptr = f'&{rng}' if rng else 'nullptr'
    if kind == 'int':
        return f'new IntParam({name}, {int(d)}, {count}, {rptr}, {flags})'
    if kind == 'bool':
        if d not in ('on', 'off'):
            fail(p['where'], f'on/off default "{d}"')
        return f'new BoolParam({name}, {1 if d == "on" else 0}, {flags})'
    if kind == 'text':
        return f'new StringParam({name}, {c_string(d)}, {rptr}, {flags})'
    if kind == 'choice':
        t = p['choices']
        return f'new P3List({name}, {c_string(d)}, {len(ptable_choices[t])}, choices_{identifier(t)}, {flags})'
    if kind == 'ip4':
        return f'new Ip4Address({name}, ipv4Default({c_string(d)}), {count}, {rptr}, {flags})'
    if kind == 'ip6':
        return f'new Ip6Address({name}, {c_string(d)}, {count}, {rptr}, {flags})'
    if kind == 'mac':
        octets = [int(x, 16) for x in d.split(':')]
        if len(octets) != 6:
            fail(p['where'], f'MAC default "{d}"')
        var = 'mac_' + ''.join('%02x' % o for o in octets)
        macs[var] = octets
        return f'new MacAddress({name}, {var}, {count}, {rptr}, {flags})'
    raise AssertionError(kind)


ptable_choices = {}
macs = {}


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    params_path, choices_path, outdir = sys.argv[1:]
    tables = load_choices(choices_path)
    ptable_choices.update(tables)
    params = load_params(params_path, tables)
    used = {p['choices'] for p in params if p['kind'] == 'choice'}
    for t in tables:
        if t not in used:
            fail(choices_path, f'choice table "{t}" is not used')

    ranges = {}
    for p in params:
        if p['lo'] and (p['lo'], p['hi']) not in ranges:
            ranges[(p['lo'], p['hi'])] = f'range_{p["lo"].replace("-", "m")}_{p["hi"].replace("-", "m")}'

    os.makedirs(outdir, exist_ok=True)
    block = ['// Generated by tools/paramgen from src/params/params.tsv: do not edit.',
             '#pragma once', '', '#include "params/param.h"', '',
             f'constexpr int32_t PARAM_COUNT = {len(params)};', '',
             '// One member per parameter, in the table\'s (strcmp) order.',
             'struct ParamBlock {']
    for p in params:
        block.append(f'    {KINDS[p["kind"]]} *{p["name"]} = nullptr;')
    block += ['};', '', 'extern ParamBlock *params;', '']
    write_if_changed(os.path.join(outdir, 'param_block.h'), '\n'.join(block))

    src = ['// Generated by tools/paramgen from src/params/params.tsv and choices.tsv: do not edit.',
           '#include "params/param_table.h"', '#include "params/param_build.h"', '',
           'namespace {', '']
    for (lo, hi), var in ranges.items():
        src.append(f'const ParamRange {var} = {{{lo}, {hi}}};')
    for p in params:
        if p['kind'] == 'mac':
            construct(p, ranges)
    for var, octets in macs.items():
        src.append(f'const uint8_t {var}[6] = {{{", ".join(map(str, octets))}}};')
    src.append('')
    for t, entries in tables.items():
        src.append(f'ChoiceEntry choices_{identifier(t)}[] = {{')
        for value, label, label2, _ in entries:
            src.append(f'    {{{c_string(value)}, {c_string(label)}, {c_string(label2)}}},')
        src.append('};')
    src += ['', 'ParamBlock block;', f'Param *sortedItems[{len(params)}];', '',
            'void translateChoiceLabels()', '{']
    for t, entries in tables.items():
        for i, (_, _, _, translated) in enumerate(entries):
            if translated:
                src.append(f'    choices_{identifier(t)}[{i}].label = translateLabel(choices_{identifier(t)}[{i}].label);')
    src += ['}', '', '} // namespace', '',
            'ParamBlock *params = &block;',
            f'ParamTable ptable({len(params)}, sortedItems);', '',
            'void buildParamTable()', '{', '    translateChoiceLabels();']
    body = [f'    sortedItems[{i}] = block.{p["name"]} = {construct(p, ranges)};' for i, p in enumerate(params)]
    src += body
    src += ['}', '',
            '// Built before main, like every other unit\'s constant data.',
            '[[maybe_unused]] static const bool tableBuilt = (buildParamTable(), true);', '']
    write_if_changed(os.path.join(outdir, 'param_table_data.cpp'), '\n'.join(src))
    write_if_changed(os.path.join(outdir, 'auto_mib_data.cpp'), auto_mib(params))


# Families the MIB lays out as tables: the object giving the row count, the
# count, the entry prefix whose column 1 answers the row number.
MIB_TABLES = [('2.40.10.1', 8, '2.40.11.1'), ('2.40.12.1', 8, '2.40.13.1'),
              ('2.43.1.1', 20, '2.43.2.1'), ('2.50.1.1', 20, '2.50.2.1')]
# What the generated MIB must hold; a changed data file that breaks it fails the build.
MIB_RECORDS, MIB_PARAM_OBJECTS, MIB_WRITABLE = 775, 715, 423
# Two parameters share this OID; the first registered (beepPwr) answers it.
MIB_SHARED_OID = '2.50.13'
SNMP_TYPES = {'int': 'AUTO_MIB_INTEGER', 'bool': 'AUTO_MIB_INTEGER', 'choice': 'AUTO_MIB_INTEGER',
              'text': 'AUTO_MIB_OCTET_STRING', 'mac': 'AUTO_MIB_OCTET_STRING', 'ip6': 'AUTO_MIB_OCTET_STRING',
              'ip4': 'AUTO_MIB_IPADDRESS'}


def auto_mib(params):
    records = []
    for p in params:
        if p['oid'] == '-':
            continue
        kind = SNMP_TYPES[p['kind']]
        if 'SNMP_TEXT' in p['flags']:
            kind = 'AUTO_MIB_OCTET_STRING'
        writable = 'READ_ONLY' not in p['flags']
        records.append((p['oid'], kind, writable, p['name'], None))
    for count_oid, rows, prefix in MIB_TABLES:
        records.append((count_oid, 'AUTO_MIB_INTEGER', False, None, rows))
        for n in range(1, rows + 1):
            records.append((f'{prefix}.1.{n}', 'AUTO_MIB_INTEGER', False, None, n))
    # Stable: of two records with one OID the parameter table's first stays first.
    records.sort(key=lambda r: [int(x) for x in r[0].split('.')])
    param_objects = sum(1 for r in records if r[3])
    writable = sum(1 for r in records if r[2])
    if (len(records), param_objects, writable) != (MIB_RECORDS, MIB_PARAM_OBJECTS, MIB_WRITABLE):
        fail('params.tsv', f'MIB of {len(records)} records, {param_objects} parameter objects, '
             f'{writable} writable; want {MIB_RECORDS}, {MIB_PARAM_OBJECTS}, {MIB_WRITABLE}')
    for a, b in zip(records, records[1:]):
        if a[0] == b[0] and a[0] != MIB_SHARED_OID:
            fail('params.tsv', f'OID {a[0]} twice')
        if len(b[0].split('.')) > 7:
            fail('params.tsv', f'OID {b[0]} too long')
    out = ['// Generated by tools/paramgen from src/params/params.tsv: do not edit.',
           '#include "snmp/auto_mib.h"', '#include "params/param_table.h"', '',
           f'const AutoMibVariable autoMibVariables[{len(records)}] = {{']
    for oid, kind, w, name, value in records:
        subs = oid.split('.')
        target = f'[]() -> Param * {{ return params->{name}; }}, 0' if name else f'nullptr, {value}'
        label = c_string(name) if name else 'nullptr'
        out.append(f'    {{{len(subs)}, {{{", ".join(subs)}}}, {kind}, {"true" if w else "false"}, '
                   f'{label}, {target}}},')
    out += ['};', f'const size_t autoMibVariableCount = {len(records)};', '']
    return '\n'.join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


if __name__ == '__main__':
    main()
