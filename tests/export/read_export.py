#!/usr/bin/env python3
"""Reads an exported file with an independent reader and prints what it found as JSON:
{"sheets": [[[cell, ...], ...], ...], "text": "...", "meta": {...}}. Every cell is text:
dates as "YYYY.MM.DD. hh:mm:ss", numbers in their shortest form."""
import csv
import datetime
import html
import html.parser
import json
import subprocess
import sys


def cell_text(v):
    if v is None:
        return ""
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y.%m.%d. %H:%M:%S")
    if isinstance(v, bool):
        return str(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return str(int(v)) if v.is_integer() else repr(v)
    return str(v)


def column_width(ws, index):
    for dim in ws.column_dimensions.values():
        if dim.min is not None and dim.max is not None and dim.min <= index <= dim.max:
            return dim.width
    return None


def read_xlsx(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    sheets, meta = [], []
    for ws in wb.worksheets:
        sheets.append([[cell_text(c) for c in row] for row in ws.iter_rows(values_only=True)])
        meta.append({
            "widths": [column_width(ws, i) for i in range(1, 6)],
            "margins": [ws.page_margins.left, ws.page_margins.right, ws.page_margins.top, ws.page_margins.bottom],
            "footer": (ws.oddFooter.left.text or "") + "|" + (ws.oddFooter.right.text or ""),
            "header": ws.oddHeader.center.text or "",
            "date_format": ws.cell(row=2, column=1).number_format if ws.max_row > 1 else "",
        })
    return {"sheets": sheets, "text": "", "meta": meta}


def read_docx(path):
    import docx
    d = docx.Document(path)
    rows = [[c.text for c in r.cells] for r in d.tables[0].rows] if d.tables else []
    aligns = []
    if d.tables and len(d.tables[0].rows) > 1:
        aligns = [str(c.paragraphs[0].alignment) for c in d.tables[0].rows[1].cells]
    return {"sheets": [rows], "text": "\n".join(p.text for p in d.paragraphs), "meta": {"aligns": aligns}}


class TableParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.row, self.cell, self.text, self.aligns = [], None, None, [], []

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.row = []
        elif tag in ("td", "th"):
            self.cell = []
            if self.row is not None and len(self.rows) == 1:
                self.aligns.append(dict(attrs).get("align", ""))

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None and self.row is not None:
            self.row.append("".join(self.cell).strip())
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.rows.append(self.row)
            self.row = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)
        self.text.append(data)


def read_html_text(text):
    p = TableParser()
    p.feed(text)
    p.close()
    return p


def read_html(path):
    with open(path, encoding="utf-8") as f:
        p = read_html_text(f.read())
    return {"sheets": [p.rows], "text": "".join(p.text), "meta": {"aligns": p.aligns}}


def read_rtf(path):
    out = subprocess.run(["unrtf", "--html", path], check=True, capture_output=True).stdout
    p = read_html_text(out.decode("utf-8", errors="strict"))
    # unrtf puts a paragraph that follows a table into one more cell; only full rows count.
    rows = [r for r in p.rows if len(r) == 5]
    return {"sheets": [rows], "text": html.unescape("".join(p.text)), "meta": {}}


def read_csv(path):
    with open(path, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))
    return {"sheets": [rows], "text": "", "meta": {}}


def read_txt(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    rows = [line.split("\t") for line in lines if "\t" in line]
    return {"sheets": [rows], "text": "\n".join(lines), "meta": {}}


READERS = {"xlsx": read_xlsx, "docx": read_docx, "html": read_html, "rtf": read_rtf, "csv": read_csv, "txt": read_txt}

if __name__ == "__main__":
    path = sys.argv[1]
    result = READERS[path.rsplit(".", 1)[1].lower()](path)
    sys.stdout.write(json.dumps(result, ensure_ascii=False))
