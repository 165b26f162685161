#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

A few small valid files per target, so that the fuzzer starts from inputs that
reach deep into each reader. The output is committed; run this again only
after changing it.
"""
import io
import pathlib
import shutil
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"

EN_JSON = (
    '{\n    "item.examplemod.copper_gear": "Copper Gear",\n'
    '    "block.examplemod.press": "Press",\n'
    '    "tooltip.examplemod.press": "Presses %s into %d plates\\nShift: more",\n'
    '    "gui.examplemod.count": 42,\n    "gui.examplemod.flags": [true, null, {"a": 1.5e3}]\n}'
)
ZH_JSON = '\ufeff{"item.examplemod.copper_gear": "铜齿轮", "emoji": "\\ud83d\\ude00 ☃", "lone": "\\ud800"}'
EN_LANG = (
    "# comment\nitem.examplemod.copper_gear.name=Copper Gear\n"
    "tile.examplemod.press.name = Press \r\nno equals sign\n\n=empty key\n"
)
ZH_LANG = "\ufeffitem.examplemod.copper_gear.name=铜齿轮\ntile.examplemod.press.name=压力机\u3000\n"

SEEDS = {
    "json": {
        "object.json": EN_JSON,
        "values.json": '[0, -1.25e-7, 1E+2, "\\u00e9\\/\\b\\f\\n\\r\\t", false, {}, [], ""]',
        "surrogates.json": ZH_JSON[1:],
        "nested.json": '{"a": {"b": [[{"c": "d"}], {"e": null}]}, "a": 1}',
    },
    "dot_lang": {
        "en_us.lang": EN_LANG,
        "zh_cn.lang": ZH_LANG,
        "joined.lang": "a=1\n\ufeffb=2\n# x=y\n  c = 3  \n",
    },
    "lenient": {
        "comments.json": '{\n  // a line comment\n  "a": "1", # another\n  /* block */ "b": [1, 2]\n}',
        "quotes.json": "{'item.x': 'It\\'s', unquoted: plain, n: 12, t: true,}",
        "separators.json": '{"a" = "1"; "b" => null; c: {"d": -0.5};}',
    },
    "snbt": {
        "chapter.snbt": (
            "# A comment line\n\n{\n\tid: \"4B9D26E0087CD163\"\n\ticon: { count: 1, id: \"minecraft:book\" }\n"
            "\tquest_links: [ ]\n\tquests: [{\n\t\tdescription: [\n\t\t\t\"&aHello&r \\\"there\\\"\\\\n\"\n"
            "\t\t\t\"{@pagebreak}\"\n\t\t]\n\t\tx: -2.5d\n\t\tsize: 1.5f\n\t\tcount: 3b\n\t\tlvl: 2s\n"
            "\t\ttable: 7197061527498167330L\n\t\t// editor id\n\t\toptional: true\n\t}]\n"
            "\tuuid: [I; -1, 2, 3]\n\t\"ftbquests:icon\": 'single \\' quoted'\n\ttype: bare_word\n\tempty: { }\n}\n"
        ),
        "lang.snbt": (
            "{\r\n\tchapter.0A.title: \"&aChapter 1&r: &bThe Beginning\"\r\n"
            "\tquest.01.quest_desc: [\"[\\\"\\\", {\\\"text\\\": \\\"Hi\\\"}]\"]\r\n}\r\n"
        ),
        "compact.snbt": "{a:1,b:[B;1b,0b],c:[L;5L],d:{e:[[],[{}]]},f=\"\\u00e9\\t\"}",
    },
    "quest_text": {
        "lines.txt": (
            "&aChapter 1&r: &bThe Beginning\n\n{@pagebreak}\n"
            "{image:pack:textures/q.png width:100 height:100 align:center}\n"
            "  Collect &6wood&r.\\n\\nThen \\& more {pack.key}.  \n\u00a7cRed \u00a7lbold &#FFAA00gold\n"
        ),
        "json.txt": (
            '["", {"text": " Click here ", "color": "gold", "clickEvent": {"action": "open_url", "value": "https://x.org"}}]\n'
            '{"text": "Hello", "extra": ["plain", {"text": "&anested"}], "with": [1, "two"]}\n'
            '[Optional] Not JSON at all\n'
        ),
        "mixed.txt": "12 / 64\n&l&r\n{a} and {b}\n{\"text\": \"\\u00e9t\\u00e9\"}\n",
    },
    "guideme_page": {
        "charger.md": (
            "---\nnavigation:\n  parent: items/index.md\n  title: Charger\n  icon: charger\n  position: 310\n"
            "item_ids:\n- ae2:charger\n---\n\n# The Charger\n\n![A charger.](../assets/charger.png)\n\n"
            "The <ItemLink id=\"charger\"/> charges tools through the [network](../network.md#power).\n\n"
            "<GameScene zoom=\"4\" interactive={true}>\n  <ImportStructure src=\"charger.snbt\" />\n\n"
            "  <BoxAnnotation color=\"#ddd\" min=\"0 0 0\" max=\"1 1 1\">\n    (1) The charger\n  </BoxAnnotation>\n"
            "</GameScene>\n\n<RecipeFor id=\"charger\" />\n"
        ),
        "crlf.md": "---\r\nnavigation:\r\n  title: \"ME \\\"Network\\\": Basics\" # note\r\n  parent: 索引.md\r\n---\r\nText\r\n",
        "plain.md": (
            "# No front matter\n\n```\ncode <b>\n\nmore\n```\n\n<!-- a comment\n\nover lines -->\n\n"
            "<ItemLink\n  id=\"wrench\"\n/> and `<Code/>` and [a](<b c.md>)\n"
        ),
        "flow.md": "---\nnavigation: {title: 'It''s', parent: a.md}\n---\n",
    },
    "patchouli_file": {
        "entry.json": (
            '{"name": "Getting Started", "category": "m:basics", "icon": "m:book", "sortnum": 2, "pages": ['
            '"A bare $(item)page$().", {"type": "patchouli:text", "title": "Intro", "text": "See $(l:a/b#c)here$(/l)."},'
            ' {"type": "patchouli:multiblock", "name": "Altar", "multiblock_id": "m:altar", "text": "Build."},'
            ' {"type": "entity", "entity": "minecraft:cow", "name": "Cow", "scale": 0.5},'
            ' {"type": "patchouli:link", "url": "https://x", "link_text": "Wiki", "text": "<br>More /$"},'
            ' {"type": "m:custom", "name": "kept", "text": "custom"}]}'
        ),
        "category.json": '{"name": "Basics", "description": "Where to $(thing)start$().", "icon": "m:wand", "sortnum": 0}',
        "lenient.json": "{\n  // a book file with a comment\n  name: 'Tools',\n  \"pages\": [\"one\", 'two'],\n}",
    },
    "kubejs_script": {
        "items.js": (
            "// priority: 5\nconst metals = ['iron', 'gold']\n"
            "StartupEvents.registry('item', event => {\n"
            "  event.create('steel_gear').displayName('Steel Gear').texture(`kubejs:item/${'g'}`)\n"
            "  metals.forEach(m => event.create(m + '_plate'))\n"
            "  if (/^a\\/[b]/i.test('x')) event.create(\"pack:odd_one\").displayName(Text.of('Odd').gold())\n"
            "})\n"
        ),
        "fluids.js": (
            "StartupEvents.registry('fluid', function (e) {\n  /* tar */ e.create('tar').noBucket()\n"
            "  e.create('molten_tin', 'thick').displayName(\"Molten Tin\").translationKey('fluid.pack.tin')\n})\n"
            "onEvent('block.registry', e => e.create('old_block').displayName('Old'))\n"
        ),
        "lang.js": (
            "ClientEvents.lang('en_us', e => {\n  e.add('item.kubejs.x', 'X \\u00e9')\n"
            "  e.addAll('pack', {'a.b': `Ab`, plain: 'P', [computed]: 'no'})\n  e.renameEntity('pack:golem', 'Golem')\n})\n"
        ),
    },
    "menu_dictionary": {
        "en_us.json": '{"modpack": {"menu": {"play": "&6Play", "count": 3}}, "modpack.quit": "Quit \\u00e9"}',
        "en_us.properties": (
            "# buttons\n! old\nmodpack.play = &6Play \\\n    Now\nmodpack.tip:Tip\\nTwo\\u00e9\\uD83D\\uDE00\r\n"
            "key\\ with\\=odd\\:name value\nlonely\n"
        ),
        "zh_cn.lang": "\ufeffmodpack.play=\u5f00\u59cb\nmodpack.quit=\u9000\u51fa\r",
    },
    "lang_table": {
        "en_us.json": EN_JSON,
        "zh_cn.json": ZH_JSON,
        "empty.json": "{}",
    },
}


def jar(entries, comment=b""):
    """A ZIP archive of (name, bytes, method) entries."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, method in entries:
            archive.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, compress_type=method)
        archive.comment = comment
    return buffer.getvalue()


def zip_seeds():
    en, zh = EN_JSON.encode(), ZH_JSON.encode()
    lang = EN_LANG.encode()
    return {
        "stored.jar": jar([("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\n", zipfile.ZIP_STORED),
                           ("assets/examplemod/lang/en_us.json", en, zipfile.ZIP_STORED)]),
        "deflate.jar": jar([("assets/examplemod/", b"", zipfile.ZIP_STORED),
                            ("assets/examplemod/lang/en_us.json", en, zipfile.ZIP_DEFLATED),
                            ("assets/examplemod/lang/zh_cn.json", zh, zipfile.ZIP_DEFLATED)]),
        "bzip2.jar": jar([("assets/oldmod/lang/en_US.lang", lang, zipfile.ZIP_BZIP2)]),
        "lzma.jar": jar([("assets/examplemod/lang/en_us.json", en, zipfile.ZIP_LZMA),
                         ("assets/examplemod/lang/zh_cn.lang", ZH_LANG.encode(), zipfile.ZIP_LZMA)]),
        "nested.jar": jar([("META-INF/jarjar/inner.jar",
                            jar([("assets/innermod/lang/en_us.json", en, zipfile.ZIP_DEFLATED)]),
                            zipfile.ZIP_STORED)]),
        "names.zip": jar([("pack.mcmeta", b'{"pack": {"pack_format": 15}}', zipfile.ZIP_DEFLATED),
                          ("assets/\u00e9mod/lang/zh_cn.json", zh, zipfile.ZIP_DEFLATED),
                          ("assets\\dos\\lang\\en_us.json", en, zipfile.ZIP_STORED)],
                         comment=b"community pack"),
    }


def main():
    for target, files in SEEDS.items():
        folder = ROOT / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, text in files.items():
            (folder / name).write_bytes(text.encode())
    folder = ROOT / "zip"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in zip_seeds().items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
