// Opens the monitor's web page in headless Chromium (Debian's, driven by
// playwright-core) and follows a script of expectations, reporting what the
// page shows, every console error and page error, and the navigations made.
// One JSON object per line on stdout.
//
//   node monitor_page.mjs <base url> [<script>]
//
// The script (JSON; read from stdin when not given as an argument):
//
//   { "deadline_ms": 90000,   optional: the whole run's limit
//     "steps": [ ... ] }
//
// Steps, in order:
//   { "viewport": { "width": 1280, "height": 800 } }
//   { "goto": "/" }                 opens base url + path, waits for its load
//   { "label": "rows", "wait": "<css selector>", "count": 3,
//     "attributes": ["data-peer"], "timeout_ms": 10000 }
//       waits until the selector matches `count` elements (at least one when
//       no count is given), then reports each one's text and attributes
//   { "signal": "<name>" }          reports {"event":"signal","name"} and goes on
//   { "screenshot": "<png path>", "full_page": false }
//
// Events: {"event":"started","browser"}, {"event":"loaded","url","dom_ready_ms","load_ms"},
// {"event":"matched","label","selector","count","items":[{"text","attributes"}],
// "since_goto_ms","page_ms","api":[{"path","start_ms","end_ms"}]} (page_ms: on
// the page's clock, when it first matched; api: the page's requests to /api/),
// {"event":"signal","name"}, {"event":"screenshot","path"},
// {"event":"console_error","text"} and {"event":"page_error","text"} as they
// happen, and at the end {"event":"done","console_errors","page_errors",
// "failed_requests","navigations"}; {"event":"error","error"} when a step
// fails (exit status 1).
import { chromium } from 'playwright-core'

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
let browser = null
const fail = async (err) => {
  say({ event: 'error', error: String(err?.stack ?? err) })
  try { await browser?.close() } catch {}
  process.exit(1)
}

const [baseUrl, scriptArg] = process.argv.slice(2)
if (!baseUrl) await fail('usage: node monitor_page.mjs <base url> [<script>]')

async function readScript () {
  if (scriptArg) return JSON.parse(scriptArg)
  let text = ''
  for await (const chunk of process.stdin) text += chunk
  return JSON.parse(text)
}

let script
try {
  script = await readScript()
} catch (err) {
  await fail('bad script: ' + err)
}
const deadline = setTimeout(() => fail('monitor page script timed out'), script.deadline_ms ?? 90_000)

const consoleErrors = []
const pageErrors = []
const failedRequests = []
let navigations = 0
let gotoAt = Date.now()
let finishing = false

try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'], headless: true })
  say({ event: 'started', browser: browser.version() })
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()

  page.on('console', (msg) => {
    if (msg.type() !== 'error') return
    consoleErrors.push(msg.text())
    say({ event: 'console_error', text: msg.text() })
  })
  page.on('pageerror', (err) => {
    pageErrors.push(String(err?.stack ?? err))
    say({ event: 'page_error', text: String(err?.message ?? err) })
  })
  page.on('requestfailed', (req) => {
    // The event stream is cut when the browser closes; only earlier failures count.
    if (!finishing) failedRequests.push(`${req.method()} ${req.url()}: ${req.failure()?.errorText}`)
  })
  page.on('response', (res) => {
    if (res.status() >= 400) failedRequests.push(`${res.request().method()} ${res.url()}: ${res.status()}`)
  })
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navigations++
  })

  for (const step of script.steps ?? []) {
    if (step.viewport) {
      await page.setViewportSize(step.viewport)
    } else if (step.goto != null) {
      const url = new URL(step.goto, baseUrl).toString()
      gotoAt = Date.now()
      await page.goto(url, { waitUntil: 'load', timeout: step.timeout_ms ?? 20_000 })
      // The browser's own navigation timing: request start to the load event.
      const timing = await page.evaluate(() => {
        const [nav] = performance.getEntriesByType('navigation')
        return nav ? { dom_ready_ms: nav.domContentLoadedEventEnd, load_ms: nav.loadEventEnd } : {}
      })
      say({ event: 'loaded', url, ...timing })
    } else if (step.wait) {
      const { wait: selector, count = null, attributes = [] } = step
      let pageMs = null
      try {
        // Checked at every frame; the answer is the page's clock (ms since
        // its navigation began) when the selector first matched.
        const handle = await page.waitForFunction(({ selector, count }) => {
          const n = document.querySelectorAll(selector).length
          return (count == null ? n > 0 : n === count) && Math.max(performance.now(), 0.001)
        }, { selector, count }, { timeout: step.timeout_ms ?? 10_000, polling: 'raf' })
        pageMs = await handle.jsonValue()
      } catch (err) {
        const found = await page.evaluate((s) => document.querySelectorAll(s).length, selector).catch(() => '?')
        throw new Error(`step "${step.label ?? selector}": ${selector} matched ${found} element(s), not ${count ?? 'any'}: ${err.message}`)
      }
      const items = await page.$$eval(selector, (els, attrs) => els.map((e) => ({
        text: e.textContent,
        attributes: Object.fromEntries(attrs.map((a) => [a, e.getAttribute(a)]))
      })), attributes)
      // When the page's requests to the monitor's API went out and were answered.
      const api = await page.evaluate(() => performance.getEntriesByType('resource')
        .filter((r) => new URL(r.name).pathname.startsWith('/api/'))
        .map((r) => ({ path: new URL(r.name).pathname, start_ms: r.startTime, end_ms: r.responseEnd })))
      say({ event: 'matched', label: step.label ?? selector, selector, count: items.length, items, since_goto_ms: Date.now() - gotoAt, page_ms: pageMs, api })
    } else if (step.signal) {
      say({ event: 'signal', name: step.signal })
    } else if (step.screenshot) {
      await page.screenshot({ path: step.screenshot, fullPage: step.full_page === true })
      say({ event: 'screenshot', path: step.screenshot })
    } else {
      throw new Error('unknown step: ' + JSON.stringify(step))
    }
  }

  finishing = true
  say({ event: 'done', console_errors: consoleErrors, page_errors: pageErrors, failed_requests: failedRequests, navigations })
  clearTimeout(deadline)
  await browser.close()
  process.exit(0)
} catch (err) {
  await fail(err)
}
