#!/usr/bin/env python3
"""Opens a page of `vemt report` or `vemt compare --html` in headless Chromium and says what the
browser made of it, as one JSON object on standard output: the charts drawn (type, datasets,
points per dataset, canvas size), canvases left without a chart, errors raised or logged on the
console, the texts of the headings, whether a script planted in the data ran (window.planted),
and the milliseconds from navigation to the end of the load event.

    .ci/page_check.py PAGE [--screenshot PNG] [--text-contains TEXT]...

Exits 1 when the page shows an error, a canvas without a chart or a chart without points;
--text-contains adds texts that the page's visible text must hold.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# Installed first in <head>: records every error before the page's scripts run.
CATCHER = """<script>
window.pageErrors = [];
window.addEventListener('error', e => pageErrors.push('error: ' + e.message));
window.addEventListener('unhandledrejection', e => pageErrors.push('rejection: ' + e.reason));
for (const level of ['error', 'warn']) {
  const original = console[level];
  console[level] = (...args) => { pageErrors.push(level + ': ' + args.join(' ')); original(...args); };
}
</script>"""

# Installed last in <body>: reports once the page has loaded.
REPORTER = """<script>
window.addEventListener('load', () => {
  const charts = Object.values(Chart.instances).map(chart => ({
    canvas: chart.canvas.id, type: chart.config.type,
    width: chart.canvas.clientWidth, height: chart.canvas.clientHeight,
    points: chart.data.datasets.map(d => d.data.length),
    drawn: chart.data.datasets.map((d, i) => chart.getDatasetMeta(i).data.length),
  }));
  const charted = new Set(charts.map(c => c.canvas));
  const report = {
    charts,
    bare_canvases: [...document.querySelectorAll('canvas')].filter(c => !charted.has(c.id)).length,
    errors: pageErrors,
    headings: [...document.querySelectorAll('h1, h2, h3')].map(h => h.textContent),
    tables: document.querySelectorAll('table').length,
    planted: window.planted !== undefined,
    text: document.body.innerText,
    load_ms: performance.now(),
  };
  const out = document.createElement('pre');
  out.id = 'page-report';
  out.textContent = JSON.stringify(report);
  document.body.appendChild(out);
});
</script>"""


def browser_flags(profile):
    flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--window-size=1300,2000',
             '--user-data-dir=' + profile]
    if os.geteuid() == 0:
        flags.append('--no-sandbox')
    return flags


def instrumented(page):
    head = page.index('<head>') + len('<head>')
    body_end = page.rindex('</body>')
    return page[:head] + CATCHER + page[head:body_end] + REPORTER + page[body_end:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('page')
    parser.add_argument('--screenshot')
    parser.add_argument('--text-contains', action='append', default=[])
    args = parser.parse_args()
    with open(args.page, encoding='utf-8') as file:
        page = file.read()
    with tempfile.TemporaryDirectory() as work:
        checked = os.path.join(work, 'checked.html')
        with open(checked, 'w', encoding='utf-8') as file:
            file.write(instrumented(page))
        dom = subprocess.run(['chromium', *browser_flags(os.path.join(work, 'dom')), '--dump-dom',
                              'file://' + checked], capture_output=True, text=True, timeout=120)
        found = re.search(r'<pre id="page-report">(.*?)</pre>', dom.stdout, re.S)
        if not found:
            print(f'{args.page}: the browser produced no report', file=sys.stderr)
            print(dom.stderr[-2000:], file=sys.stderr)
            return 1
        unescaped = (found.group(1).replace('&lt;', '<').replace('&gt;', '>')
                     .replace('&quot;', '"').replace('&amp;', '&'))
        report = json.loads(unescaped)
        if args.screenshot:
            subprocess.run(['chromium', *browser_flags(os.path.join(work, 'shot')),
                            '--hide-scrollbars', '--screenshot=' + os.path.abspath(args.screenshot),
                            'file://' + os.path.abspath(args.page)],
                           capture_output=True, check=True, timeout=120)
    problems = list(report['errors'])
    if report['bare_canvases']:
        problems.append(f"{report['bare_canvases']} canvases without a chart")
    for chart in report['charts']:
        if not chart['points'] or min(chart['points']) == 0 or chart['drawn'] != chart['points']:
            problems.append(f"chart {chart['canvas']} lacks points: {chart}")
        if chart['width'] == 0 or chart['height'] == 0:
            problems.append(f"chart {chart['canvas']} has no size")
    if report['planted']:
        problems.append('a script from the data ran')
    for text in args.text_contains:
        if text not in report['text']:
            problems.append(f'the page does not show {text!r}')
    del report['text']
    print(json.dumps(report))
    for problem in problems:
        print(f'{args.page}: {problem}', file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
