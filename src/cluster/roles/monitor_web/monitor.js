// The monitor's page. It reads /api/state once, then follows /api/events and
// redraws the sections in place; when the stream breaks it polls /api/state
// every 2 s and tries the stream again now and then. Everything the network
// supplies (peer ids, names, addresses, versions) is untrusted and goes into
// the page as text only.
'use strict'

;(() => {
  const POLL_MS = 2000
  const STREAM_RETRY_MS = 10000
  const STALE_AFTER_MS = 6000 // no word from the monitor for this long: stale
  const OFFLINE_AFTER_MS = 30000 // and unreachable for this long: offline
  const MAX_LOG_ENTRIES = 200
  const MAX_SHARDS_DRAWN = 1024
  const ROLE_ORDER = { bootstrap: 0, shard: 1, listener: 2, dialer: 3, monitor: 4, unknown: 5 }

  // ---- small helpers ----

  const $ = (id) => document.getElementById(id)
  const str = (v) => (typeof v === 'string' ? v : '')
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null)
  const arr = (v) => (Array.isArray(v) ? v : [])
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null)
  const int = (v) => (Number.isInteger(v) ? v : null)

  // An element with properties and children; strings become text nodes.
  function el (tag, props, ...children) {
    const node = document.createElement(tag)
    for (const [key, value] of Object.entries(props || {})) {
      if (value == null || value === false) continue
      if (key === 'class') node.className = value
      else if (key === 'text') node.textContent = String(value)
      else if (key === 'dataset') {
        for (const [k, v] of Object.entries(value)) if (v != null) node.dataset[k] = String(v)
      } else node.setAttribute(key, String(value))
    }
    for (const child of children.flat()) if (child != null && child !== false) node.append(child)
    return node
  }

  const nowSecs = () => Date.now() / 1000

  // Announcements give the layer range as start and end-exclusive; people
  // read "layers 0–7" as both ends included.
  function layersText (start, end) {
    const ls = int(start)
    const le = int(end)
    if (ls == null || le == null) return null
    return le > ls + 1 ? `layers ${ls}\u2013${le - 1}` : `layer ${ls}`
  }

  function shortPeer (id) {
    id = str(id)
    if (!id) return 'unknown peer'
    return id.length > 18 ? id.slice(0, 8) + '\u2026' + id.slice(-6) : id
  }

  function fmtInt (v) {
    v = num(v)
    return v == null ? '\u2013' : Math.round(v).toLocaleString('en-US')
  }

  function fmtMs (v) {
    v = num(v)
    if (v == null) return '\u2013'
    if (v < 10) return v.toFixed(2) + ' ms'
    if (v < 100) return v.toFixed(1) + ' ms'
    return Math.round(v).toLocaleString('en-US') + ' ms'
  }

  function fmtDuration (secs) {
    secs = Math.max(0, Math.floor(num(secs) ?? 0))
    const d = Math.floor(secs / 86400)
    const h = Math.floor((secs % 86400) / 3600)
    const m = Math.floor((secs % 3600) / 60)
    const s = secs % 60
    if (d > 0) return `${d}d ${h}h`
    if (h > 0) return `${h}h ${m}m`
    if (m > 0) return `${m}m ${s}s`
    return `${s}s`
  }

  function fmtAgo (ts) {
    ts = num(ts)
    if (ts == null || ts <= 0) return 'never'
    const d = Math.max(0, Math.floor(nowSecs() - ts))
    if (d < 5) return 'just now'
    if (d < 60) return `${d}s ago`
    if (d < 3600) return `${Math.floor(d / 60)}m ago`
    if (d < 86400) return `${Math.floor(d / 3600)}h ago`
    return `${Math.floor(d / 86400)}d ago`
  }

  function fmtClock (ts, withSeconds = true) {
    const opts = { hour: '2-digit', minute: '2-digit', hour12: false }
    if (withSeconds) opts.second = '2-digit'
    return new Date(ts * 1000).toLocaleTimeString('en-GB', opts)
  }

  const fmtDate = (ts) => new Date(ts * 1000).toLocaleString('en-GB', { hour12: false })

  function fmtMem (mb) {
    mb = num(mb)
    if (mb == null) return '\u2013'
    return mb >= 1024 ? (mb / 1024).toFixed(1) + ' GB' : Math.round(mb) + ' MB'
  }

  // ---- reusable pieces ----

  // A peer id, shortened; the full id shows on hover and is copied on click.
  function peerEl (id) {
    id = str(id)
    if (!id) return el('span', { class: 'muted', text: 'unknown peer' })
    return el('span', {
      class: 'peer-id',
      title: id + '\n(click to copy)',
      tabindex: 0,
      role: 'button',
      dataset: { peerId: id },
      text: shortPeer(id)
    })
  }

  // A time shown relative to now, kept current by the ticker.
  function agoEl (ts, cls) {
    ts = num(ts)
    return el('span', {
      class: 'ago' + (cls ? ' ' + cls : ''),
      title: ts ? fmtDate(ts) : null,
      dataset: { time: ts ?? '' },
      text: fmtAgo(ts)
    })
  }

  function loadEl (active, max) {
    active = num(active)
    max = num(max)
    if (active == null && max == null) return el('span', { class: 'muted', text: '\u2013' })
    const ratio = max && max > 0 ? Math.min(1, Math.max(0, (active ?? 0) / max)) : 0
    const fill = el('div', { class: 'load-fill', dataset: { level: ratio >= 1 ? 'full' : ratio >= 0.75 ? 'busy' : 'ok' } })
    fill.style.width = (ratio * 100).toFixed(0) + '%'
    return el('div', { class: 'load', title: `${fmtInt(active)} active of ${fmtInt(max)} at most` },
      el('div', { class: 'load-bar' }, fill),
      el('span', { class: 'num', text: `${fmtInt(active)}/${fmtInt(max)}` }))
  }

  let toastTimer = null
  function toast (text, selectIt = false) {
    const t = $('toast')
    t.textContent = text
    t.hidden = false
    if (selectIt) {
      const range = document.createRange()
      range.selectNodeContents(t)
      const sel = window.getSelection()
      sel.removeAllRanges()
      sel.addRange(range)
    }
    clearTimeout(toastTimer)
    toastTimer = setTimeout(() => { t.hidden = true }, selectIt ? 6000 : 1800)
  }

  async function copyPeer (id) {
    try {
      await navigator.clipboard.writeText(id)
      toast('Copied ' + shortPeer(id))
    } catch {
      // No clipboard outside secure contexts: show the id selected instead.
      toast(id, true)
    }
  }

  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target.closest('.peer-id[data-peer-id]') : null
    if (target) copyPeer(target.dataset.peerId)
  })
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return
    const target = ev.target instanceof Element ? ev.target.closest('.peer-id[data-peer-id]') : null
    if (target) {
      ev.preventDefault()
      copyPeer(target.dataset.peerId)
    }
  })

  // ---- the sections ----

  let current = null // the latest state document
  const signatures = {} // per section: the data it was last drawn from

  // Calls draw(data) only when the data differ from the last drawing.
  function drawIfChanged (key, data, draw) {
    const sig = JSON.stringify(data) ?? ''
    if (signatures[key] === sig) return
    signatures[key] = sig
    draw(data)
  }

  function renderHeader (doc) {
    const cluster = str(doc.cluster) || 'Cluster monitor'
    $('cluster-name').textContent = cluster
    $('cluster-name').title = cluster
    document.title = str(doc.cluster) ? `${cluster} \u00b7 monitor` : 'Cluster monitor'
    const local = $('local-peer')
    const id = str(doc.local_peer_id)
    local.replaceChildren(id ? peerEl(id) : '\u2014')
  }

  function setMetric (name, value, note, tone) {
    $('metric-' + name).textContent = value
    const n = $('metric-' + name + '-note')
    n.textContent = note || ''
    n.classList.toggle('bad', tone === 'bad-note')
    n.closest('.metric').dataset.tone = tone === 'ok' || tone === 'bad' ? tone : ''
  }

  function renderMetrics ({ metrics, pipelines, nodes, updatedAt }) {
    const m = obj(metrics) || {}
    const errors = num(m.connection_errors) ?? 0
    setMetric('connections', fmtInt(m.active_connections),
      `${fmtInt(m.total_connections)} total \u00b7 ${fmtInt(errors)} error${errors === 1 ? '' : 's'}`,
      errors > 0 ? 'bad-note' : '')
    const connected = nodes.filter((n) => obj(n) && n.connected === true).length
    setMetric('peers', fmtInt(m.total_peers_seen), `${connected} of ${nodes.length} known connected`)
    const complete = pipelines.filter((p) => obj(p) && p.complete === true).length
    const missing = pipelines.reduce((sum, p) => sum + arr(obj(p)?.missing).length, 0)
    if (pipelines.length === 0) setMetric('pipelines', '\u2013', 'no model announced')
    else {
      setMetric('pipelines', `${complete}/${pipelines.length}`,
        missing > 0 ? `${missing} shard${missing === 1 ? '' : 's'} missing` : 'every shard held',
        complete === pipelines.length ? 'ok' : 'bad')
    }
    setMetric('ping', fmtMs(m.average_ping_ms), `${fmtInt(m.routing_table_updates)} routing updates`)
    const rate = num(m.connections_per_minute)
    setMetric('rate', rate == null ? '\u2013' : rate.toFixed(1), `${fmtInt(m.total_disconnections)} disconnections`)
    const up = num(m.uptime_secs)
    const since = up != null && num(updatedAt) != null ? updatedAt - up : null
    setMetric('uptime', up == null ? '\u2013' : fmtDuration(up), since != null ? `since ${fmtClock(since, false)}` : '')
  }

  function holderEl (h) {
    h = obj(h) || {}
    const quant = str(h.quantization)
    return el('div', { class: 'holder', dataset: { peer: str(h.peer_id) } },
      peerEl(h.peer_id),
      el('div', { class: 'holder-line' },
        el('span', { text: layersText(h.layer_start, h.layer_end) ?? 'layers unknown' }),
        quant ? el('span', { class: 'mono', title: 'quantization', text: quant }) : null),
      el('div', { class: 'holder-line' },
        loadEl(h.active_requests, h.max_concurrent),
        el('span', { class: 'num', title: 'round trip', text: fmtMs(h.ping_ms) })))
  }

  function shardEl (id, entry, listedMissing) {
    const holders = arr(entry?.holders)
    const missing = listedMissing || holders.length === 0
    const status = missing ? 'missing' : 'held'
    return el('div', {
      class: 'shard ' + (missing ? 'missing' : 'complete'),
      dataset: { shard: id, status, holders: holders.length }
    },
    el('div', { class: 'shard-head' },
      el('span', { class: 'shard-title', text: `Shard ${id}` }),
      el('span', { class: 'shard-state', text: missing ? 'MISSING' : `${holders.length} holder${holders.length === 1 ? '' : 's'}` })),
    missing && holders.length === 0 ? el('span', { class: 'shard-missing-note', text: 'No node holds this shard' }) : null,
    holders.map(holderEl))
  }

  function pipelineEl (p) {
    p = obj(p) || {}
    const model = str(p.model_name) || 'unnamed model'
    const shards = arr(p.shards).filter(obj)
    const byId = new Map()
    for (const s of shards) if (int(s.shard_id) != null && !byId.has(s.shard_id)) byId.set(s.shard_id, s)
    const listedMissing = new Set(arr(p.missing).filter((n) => int(n) != null))
    let total = int(p.total_shards)
    if (total == null || total < 0) total = Math.max(-1, ...byId.keys(), ...listedMissing) + 1
    total = Math.min(total, MAX_SHARDS_DRAWN)
    const cells = []
    for (let id = 0; id < total; id++) cells.push(shardEl(id, byId.get(id), listedMissing.has(id)))
    const missingIds = cells.filter((c) => c.dataset.status === 'missing').map((c) => Number(c.dataset.shard))
    const complete = p.complete === true && missingIds.length === 0
    let badge
    if (complete) badge = el('span', { class: 'badge ok', text: 'Complete' })
    else if (missingIds.length > 0) {
      badge = el('span', {
        class: 'badge bad',
        text: `Missing shard${missingIds.length === 1 ? '' : 's'} ${missingIds.slice(0, 8).join(', ')}${missingIds.length > 8 ? ', \u2026' : ''}`
      })
    } else badge = el('span', { class: 'badge bad', text: 'Incomplete' })
    const holderCount = new Set(shards.flatMap((s) => arr(s.holders).map((h) => str(obj(h)?.peer_id)))).size
    return el('article', { class: 'pipeline', dataset: { model, complete: String(complete) } },
      el('div', { class: 'pipeline-head' },
        el('span', { class: 'model-name', text: model }),
        badge,
        el('span', { class: 'badge quiet', text: `${total} shard${total === 1 ? '' : 's'}` }),
        el('span', { class: 'badge quiet', text: `${holderCount} node${holderCount === 1 ? '' : 's'}` })),
      el('div', { class: 'shards' }, cells))
  }

  function renderPipelines (pipelines) {
    const box = $('pipelines')
    if (pipelines.length === 0) {
      box.replaceChildren(el('p', { class: 'empty', text: 'No shard node has announced a model yet.' }))
      $('pipelines-summary').textContent = ''
      return
    }
    box.replaceChildren(...pipelines.map(pipelineEl))
    const complete = pipelines.filter((p) => obj(p) && p.complete === true).length
    $('pipelines-summary').textContent = `${complete} of ${pipelines.length} complete`
  }

  function nodeRow (n) {
    const peer = str(n.peer_id)
    const role = Object.hasOwn(ROLE_ORDER, str(n.role)) ? n.role : 'unknown'
    const connected = n.connected === true
    const addresses = arr(n.addresses).map(str).filter(Boolean)
    const shard = obj(n.shard)
    const caps = obj(n.capabilities)
    const served = num(n.requests_served)

    const addr = addresses.length === 0
      ? el('span', { class: 'mono', text: 'no address known' })
      : el('span', { class: 'mono', title: addresses.join('\n'), text: addresses[0] + (addresses.length > 1 ? `  +${addresses.length - 1} more` : '') })
    const agent = str(n.agent_version)
    const protocol = str(n.protocol_version)
    const nodeCell = el('td', { class: 'node-main', 'data-label': 'Node' },
      el('div', { class: 'node-cell' },
        el('span', { class: 'conn-dot', title: connected ? 'connected' : 'not connected' }),
        el('div', { class: 'node-text' },
          peerEl(peer),
          addr,
          agent || protocol ? el('span', { class: 'agent', title: [agent, protocol].filter(Boolean).join('\n'), text: agent || protocol }) : null)))

    const roleCell = el('td', { 'data-label': 'Role' }, el('span', { class: 'role', dataset: { role }, text: role }))

    let shardCell
    if (shard) {
      const quant = str(shard.quantization)
      shardCell = el('td', { 'data-label': 'Shard' }, el('div', { class: 'cell-lines' },
        el('span', { text: `${str(shard.model_name) || 'model'} #${int(shard.shard_id) ?? '?'}${int(shard.total_shards) != null ? ' of ' + shard.total_shards : ''}` }),
        el('span', { class: 'sub', text: [layersText(shard.layer_start, shard.layer_end) ?? '', quant].filter(Boolean).join(' \u00b7 ') })))
    } else shardCell = el('td', { 'data-label': 'Shard', class: 'muted', text: '\u2013' })

    let hwCell
    if (caps) {
      const cores = int(caps.cpu_cores)
      hwCell = el('td', { 'data-label': 'Hardware' }, el('div', { class: 'cell-lines' },
        el('span', { text: `${cores ?? '?'} cores \u00b7 ${caps.gpu_available === true ? 'GPU' : 'no GPU'}` }),
        el('span', { class: 'sub', text: `${fmtMem(caps.memory_available_mb)} free of ${fmtMem(caps.memory_total_mb)}` })))
    } else hwCell = el('td', { 'data-label': 'Hardware', class: 'muted', text: '\u2013' })

    const loadCell = el('td', { 'data-label': 'Load' }, el('div', { class: 'cell-lines' },
      caps ? loadEl(caps.active_requests, caps.max_concurrent) : null,
      served != null ? el('span', { class: 'sub', text: `${fmtInt(served)} served` }) : null,
      !caps && served == null ? el('span', { class: 'muted', text: '\u2013' }) : null))

    const pingCell = el('td', { 'data-label': 'Round trip', class: 'num', text: fmtMs(n.ping_ms) })
    const seenCell = el('td', { 'data-label': 'Last seen' }, el('div', { class: 'cell-lines' },
      agoEl(n.last_seen),
      el('span', { class: 'sub', text: connected ? 'connected' : 'disconnected' })))
    if (num(n.first_seen)) seenCell.title = 'first seen ' + fmtDate(n.first_seen)

    return el('tr', { dataset: { peer, role, connected: String(connected) } },
      nodeCell, roleCell, shardCell, hwCell, loadCell, pingCell, seenCell)
  }

  function nodeOrder (a, b) {
    return (b.connected === true) - (a.connected === true) ||
      (ROLE_ORDER[a.role] ?? 5) - (ROLE_ORDER[b.role] ?? 5) ||
      (int(obj(a.shard)?.shard_id) ?? 1e9) - (int(obj(b.shard)?.shard_id) ?? 1e9) ||
      str(a.peer_id).localeCompare(str(b.peer_id))
  }

  const rowCache = new Map() // peer id -> { sig, row }
  function renderNodes (nodes) {
    const list = nodes.filter(obj).slice().sort(nodeOrder)
    const rows = []
    const seen = new Set()
    for (const n of list) {
      const key = str(n.peer_id)
      if (seen.has(key)) continue
      seen.add(key)
      const sig = JSON.stringify(n)
      let cached = rowCache.get(key)
      if (!cached || cached.sig !== sig) {
        cached = { sig, row: nodeRow(n) }
        rowCache.set(key, cached)
      }
      rows.push(cached.row)
    }
    for (const key of [...rowCache.keys()]) if (!seen.has(key)) rowCache.delete(key)
    $('node-rows').replaceChildren(...rows)
    $('nodes-empty').hidden = rows.length > 0
    const connected = list.filter((n) => n.connected === true).length
    $('nodes-summary').textContent = rows.length ? `${connected} connected \u00b7 ${rows.length} known` : ''
  }

  const KIND_LABEL = { connected: 'Connected', disconnected: 'Disconnected', connection_error: 'Connection error' }

  function renderLog (entries) {
    const list = entries.filter(obj)
      .map((e, i) => ({ e, i }))
      .sort((a, b) => (num(b.e.timestamp) ?? 0) - (num(a.e.timestamp) ?? 0) || b.i - a.i)
      .map(({ e }) => e)
    const shown = list.slice(0, MAX_LOG_ENTRIES)
    const items = shown.map((e) => {
      const kind = str(e.kind)
      const detail = str(e.detail)
      return el('li', { class: 'log-entry', dataset: { kind, peer: str(e.peer_id) } },
        el('span', { class: 'log-mark' }),
        el('span', { class: 'log-kind', text: KIND_LABEL[kind] || kind || 'event' }),
        el('span', { class: 'log-peer' }, peerEl(e.peer_id)),
        el('span', { class: 'log-time' }, agoEl(e.timestamp)),
        detail ? el('span', { class: 'log-detail', text: detail }) : null)
    })
    if (list.length > shown.length) items.push(el('li', { class: 'log-more', text: `${list.length - shown.length} older events not shown` }))
    $('connection-log').replaceChildren(...items)
    $('log-empty').hidden = list.length > 0
    $('log-summary').textContent = list.length ? `${list.length} event${list.length === 1 ? '' : 's'}, newest first` : ''
  }

  // ---- the chart ----

  let history = []
  let hoverIndex = null
  const canvas = $('history-chart')

  // The top of a scale split in quarters: each quarter a round number.
  function niceMax (v) {
    if (!(v > 0)) return 1
    const pow = Math.pow(10, Math.floor(Math.log10(v)))
    for (const step of [1, 1.2, 1.6, 2, 2.4, 3, 4, 5, 6, 8, 10]) if (v <= step * pow * 1.0001) return step * pow
    return 10 * pow
  }

  function fmtAxis (v) {
    const trim = (x) => String(Number(x.toFixed(2)))
    if (v >= 1e6) return trim(v / 1e6) + 'M'
    if (v >= 1e4) return trim(v / 1e3) + 'k'
    return trim(v)
  }

  function drawChart () {
    const css = getComputedStyle(document.documentElement)
    const color = (name) => css.getPropertyValue(name).trim()
    const w = canvas.clientWidth
    const h = canvas.clientHeight
    if (w === 0 || h === 0) return
    const dpr = window.devicePixelRatio || 1
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr)
      canvas.height = Math.round(h * dpr)
    }
    const ctx = canvas.getContext('2d')
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0)
    ctx.clearRect(0, 0, w, h)
    ctx.font = '11px ' + color('--sans')
    canvas.dataset.points = String(history.length)

    if (history.length === 0) {
      ctx.fillStyle = color('--muted')
      ctx.textAlign = 'center'
      ctx.textBaseline = 'middle'
      ctx.fillText('No activity recorded yet', w / 2, h / 2)
      return
    }

    const pad = { left: 38, right: 48, top: 10, bottom: 22 }
    const pw = Math.max(10, w - pad.left - pad.right)
    const ph = Math.max(10, h - pad.top - pad.bottom)
    const t0 = history[0].time
    const t1 = history[history.length - 1].time
    const x = (t) => pad.left + (t1 > t0 ? ((t - t0) / (t1 - t0)) * pw : pw / 2)
    const reqMax = niceMax(Math.max(...history.map((p) => p.requests ?? 0)))
    const pingMax = niceMax(Math.max(...history.map((p) => p.ping ?? 0)))
    const yReq = (v) => pad.top + ph - (v / reqMax) * ph
    const yPing = (v) => pad.top + ph - (v / pingMax) * ph

    // Grid and axes.
    ctx.lineWidth = 1
    ctx.textBaseline = 'middle'
    for (let i = 0; i <= 4; i++) {
      const y = Math.round(pad.top + (ph * i) / 4) + 0.5
      ctx.strokeStyle = color('--border')
      ctx.beginPath()
      ctx.moveTo(pad.left, y)
      ctx.lineTo(pad.left + pw, y)
      ctx.stroke()
      ctx.fillStyle = color('--requests')
      ctx.textAlign = 'right'
      ctx.fillText(fmtAxis(reqMax * (1 - i / 4)), pad.left - 6, y)
      ctx.fillStyle = color('--ping')
      ctx.textAlign = 'left'
      ctx.fillText(fmtAxis(pingMax * (1 - i / 4)), pad.left + pw + 6, y)
    }
    ctx.fillStyle = color('--muted')
    ctx.textBaseline = 'top'
    const span = t1 - t0
    const ticks = span > 0 ? Math.max(2, Math.min(5, Math.floor(pw / 90))) : 1
    for (let i = 0; i < ticks; i++) {
      const t = ticks === 1 ? t0 : t0 + (span * i) / (ticks - 1)
      ctx.textAlign = ticks === 1 ? 'center' : i === 0 ? 'left' : i === ticks - 1 ? 'right' : 'center'
      ctx.fillText(fmtClock(t, span < 600), x(t), pad.top + ph + 6)
    }

    // Requests: a filled area under a line.
    const req = history.filter((p) => p.requests != null)
    if (req.length > 0) {
      const grad = ctx.createLinearGradient(0, pad.top, 0, pad.top + ph)
      grad.addColorStop(0, 'rgba(79, 179, 255, 0.32)')
      grad.addColorStop(1, 'rgba(79, 179, 255, 0.02)')
      ctx.beginPath()
      ctx.moveTo(x(req[0].time), pad.top + ph)
      for (const p of req) ctx.lineTo(x(p.time), yReq(p.requests))
      ctx.lineTo(x(req[req.length - 1].time), pad.top + ph)
      ctx.closePath()
      ctx.fillStyle = grad
      ctx.fill()
      strokeSeries(ctx, req, (p) => x(p.time), (p) => yReq(p.requests), color('--requests'))
    }
    // Round trips: a line on the right-hand scale.
    const ping = history.filter((p) => p.ping != null)
    if (ping.length > 0) strokeSeries(ctx, ping, (p) => x(p.time), (p) => yPing(p.ping), color('--ping'))

    // The hovered sample.
    if (hoverIndex != null && history[hoverIndex]) {
      const p = history[hoverIndex]
      const hx = Math.round(x(p.time)) + 0.5
      ctx.strokeStyle = color('--border-strong')
      ctx.beginPath()
      ctx.moveTo(hx, pad.top)
      ctx.lineTo(hx, pad.top + ph)
      ctx.stroke()
      if (p.requests != null) dot(ctx, hx, yReq(p.requests), color('--requests'))
      if (p.ping != null) dot(ctx, hx, yPing(p.ping), color('--ping'))
    }
    canvas._x = x
  }

  function strokeSeries (ctx, points, fx, fy, stroke) {
    ctx.strokeStyle = stroke
    ctx.lineWidth = 2
    ctx.lineJoin = 'round'
    ctx.beginPath()
    points.forEach((p, i) => (i === 0 ? ctx.moveTo(fx(p), fy(p)) : ctx.lineTo(fx(p), fy(p))))
    ctx.stroke()
    if (points.length <= 40) for (const p of points) dot(ctx, fx(p), fy(p), stroke, 2.5)
    ctx.lineWidth = 1
  }

  function dot (ctx, cx, cy, fill, r = 4) {
    ctx.fillStyle = fill
    ctx.beginPath()
    ctx.arc(cx, cy, r, 0, Math.PI * 2)
    ctx.fill()
  }

  function showTip () {
    const tip = $('chart-tip')
    const p = hoverIndex != null ? history[hoverIndex] : null
    if (!p) {
      tip.hidden = true
      return
    }
    tip.replaceChildren(
      el('div', { class: 'tip-time', text: fmtDate(p.time) }),
      el('div', { class: 'tip-requests', text: `${fmtInt(p.requests)} requests` }),
      el('div', { class: 'tip-ping', text: `${fmtMs(p.ping)} round trip` }),
      p.connections != null ? el('div', { text: `${fmtInt(p.connections)} connections` }) : null)
    tip.hidden = false
    const px = canvas._x ? canvas._x(p.time) : 0
    const left = px + 12 + tip.offsetWidth > canvas.clientWidth ? px - 12 - tip.offsetWidth : px + 12
    tip.style.left = Math.max(0, left) + 'px'
  }

  canvas.addEventListener('mousemove', (ev) => {
    if (history.length === 0 || !canvas._x) return
    const rect = canvas.getBoundingClientRect()
    const mx = ev.clientX - rect.left
    let best = 0
    for (let i = 1; i < history.length; i++) {
      if (Math.abs(canvas._x(history[i].time) - mx) < Math.abs(canvas._x(history[best].time) - mx)) best = i
    }
    if (best !== hoverIndex) {
      hoverIndex = best
      drawChart()
      showTip()
    }
  })
  canvas.addEventListener('mouseleave', () => {
    hoverIndex = null
    drawChart()
    showTip()
  })
  new ResizeObserver(() => drawChart()).observe(canvas)

  function renderChart (samples) {
    history = samples.filter(obj)
      .map((s) => ({ time: num(s.time), requests: num(s.requests), ping: num(s.ping_ms), connections: num(s.active_connections) }))
      .filter((s) => s.time != null)
      .sort((a, b) => a.time - b.time)
    if (hoverIndex != null && hoverIndex >= history.length) hoverIndex = null
    drawChart()
    showTip()
  }

  // ---- the connection to the monitor ----

  const link = {
    source: null, // the EventSource while the stream is open or opening
    streamOpen: false,
    pollTimer: null,
    retryTimer: null,
    lastContact: 0, // Date.now() of the last document received
    everReached: false,
    failed: false
  }

  function apply (doc) {
    if (!obj(doc)) return
    link.lastContact = Date.now()
    link.everReached = true
    link.failed = false
    if (!Array.isArray(doc.nodes) && !Array.isArray(doc.pipelines)) {
      // The monitor has not published a view yet.
      $('waiting').hidden = current != null
      updateStatus()
      return
    }
    // An answer to a poll may arrive after a newer event.
    const updated = num(doc.updated_at)
    if (current && updated != null && num(current.updated_at) != null && updated < current.updated_at) return
    current = doc
    $('waiting').hidden = true
    const nodes = arr(doc.nodes)
    const pipelines = arr(doc.pipelines)
    renderHeader(doc)
    drawIfChanged('metrics', { metrics: doc.metrics, pipelines, nodes, updatedAt: doc.updated_at }, renderMetrics)
    drawIfChanged('pipelines', pipelines, renderPipelines)
    drawIfChanged('nodes', nodes, renderNodes)
    drawIfChanged('history', arr(doc.history), renderChart)
    drawIfChanged('log', arr(doc.connection_log), renderLog)
    updateStatus()
  }

  function updateStatus () {
    const box = $('status')
    const since = link.lastContact ? Date.now() - link.lastContact : Infinity
    const waiting = link.everReached && current == null
    let status, label, detail
    if (!link.everReached) {
      status = link.failed ? 'offline' : 'waiting'
      label = link.failed ? 'Offline' : 'Connecting'
      detail = link.failed ? 'cannot reach the monitor' : 'reaching the monitor'
    } else if (link.streamOpen || since < STALE_AFTER_MS) {
      status = waiting ? 'waiting' : 'live'
      label = waiting ? 'Waiting' : 'Live'
      const updated = num(current?.updated_at)
      detail = waiting ? 'no view of the network yet'
        : (link.streamOpen ? 'streaming' : 'polling') + (updated ? ` \u00b7 changed ${fmtAgo(updated)}` : '')
    } else {
      const offline = link.failed && since >= OFFLINE_AFTER_MS
      status = offline ? 'offline' : 'stale'
      label = offline ? 'Offline' : 'Stale'
      detail = `no word from the monitor for ${fmtDuration(since / 1000)}`
    }
    box.dataset.status = status
    document.body.dataset.status = status
    $('status-label').textContent = label
    $('status-detail').textContent = detail
  }

  async function fetchState () {
    const res = await fetch('/api/state', { cache: 'no-store', headers: { Accept: 'application/json' } })
    if (!res.ok) throw new Error(`/api/state answered ${res.status}`)
    return res.json()
  }

  async function poll () {
    try {
      apply(await fetchState())
    } catch {
      link.failed = true
      updateStatus()
    }
  }

  function startPolling () {
    if (link.pollTimer) return
    link.pollTimer = setInterval(poll, POLL_MS)
    poll()
  }

  function stopPolling () {
    clearInterval(link.pollTimer)
    link.pollTimer = null
  }

  function openStream () {
    clearTimeout(link.retryTimer)
    if (typeof EventSource !== 'function') {
      startPolling()
      return
    }
    const source = new EventSource('/api/events')
    link.source = source
    source.addEventListener('open', () => {
      link.streamOpen = true
      stopPolling()
      updateStatus()
    })
    source.addEventListener('state', (ev) => {
      let doc
      try {
        doc = JSON.parse(ev.data)
      } catch {
        return
      }
      apply(doc)
    })
    source.addEventListener('error', () => {
      // The stream broke (or was refused): poll, and try it again later.
      source.close()
      if (link.source === source) link.source = null
      link.streamOpen = false
      startPolling()
      link.retryTimer = setTimeout(openStream, STREAM_RETRY_MS)
      updateStatus()
    })
  }

  function tick () {
    for (const node of document.querySelectorAll('.ago[data-time]')) {
      const ts = Number(node.dataset.time)
      const text = fmtAgo(ts || null)
      if (node.textContent !== text) node.textContent = text
    }
    updateStatus()
  }

  async function start () {
    updateStatus()
    try {
      apply(await fetchState())
    } catch {
      link.failed = true
      updateStatus()
    }
    openStream()
    setInterval(tick, 1000)
  }

  start()
})()
