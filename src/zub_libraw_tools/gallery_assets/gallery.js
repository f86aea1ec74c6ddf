// The gallery's page: filters over the files of data.js, a grid that draws only the
// tiles in sight (so ten thousand files cost what a screenful costs), and the large view.
// Every text comes from strangers' files: it goes in as textContent, never as markup.
"use strict";

(() => {
  const data = window.GALLERY;
  const $ = (id) => document.getElementById(id);
  const grid = $("grid");
  if (!data) {
    grid.textContent = "data.js is missing or broken: write the gallery again.";
    return;
  }
  const fields = data.fields;
  const total = fields.name.length;
  const controls = {
    search: $("search"),
    camera: $("camera"),
    lens: $("lens"),
    status: $("status"),
    from: $("date-from"),
    to: $("date-to"),
    isoMin: $("iso-min"),
    isoMax: $("iso-max"),
    sort: $("sort"),
  };
  const ALL = { camera: "all cameras", lens: "all lenses", status: "all statuses" };
  const UNKNOWN = { camera: "unknown camera", lens: "no lens recorded", status: "no status" };
  const searchable = fields.name.map((name) => name.toLowerCase());

  let shown = []; // indices of the files that pass the filters, in the chosen order
  let columns = 1;
  let tileWidth = 0;
  let tileHeight = 0;
  const tiles = new Map(); // position in `shown` -> its tile, for the tiles drawn
  let viewing = -1; // position in `shown` of the file in the large view

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined && text !== null) made.textContent = text;
    return made;
  }

  // A name or path may break after a separator, never inside a word: a <wbr> after each
  // `/`, `_`, `-` and `.`, the pieces put in as text.
  function breakable(text) {
    const pieces = document.createDocumentFragment();
    text.split(/(?<=[/_.-])/).forEach((piece, index) => {
      if (index > 0) pieces.append(document.createElement("wbr"));
      pieces.append(piece);
    });
    return pieces;
  }

  const numeral = new Intl.NumberFormat("en");
  function plural(count, word) {
    return `${numeral.format(count)} ${word}${count === 1 ? "" : "s"}`;
  }

  function fillChoices(field) {
    const select = controls[field];
    select.append(new Option(`${ALL[field]} (${numeral.format(total)})`, ""));
    data.choices[field].forEach(([value, count], index) => {
      const label = `${value ?? UNKNOWN[field]} (${numeral.format(count)})`;
      select.append(new Option(label, String(index)));
    });
  }

  // Filtering: `undefined` lets everything through; a choice may be null, "unknown".
  function chosen(field) {
    const value = controls[field].value;
    return value === "" ? undefined : data.choices[field][Number(value)][0];
  }

  function bound(input) {
    return input.value === "" || !Number.isFinite(input.valueAsNumber) ? null : input.valueAsNumber;
  }

  function criteria() {
    return {
      text: controls.search.value.trim().toLowerCase(),
      camera: chosen("camera"),
      lens: chosen("lens"),
      status: chosen("status"),
      from: controls.from.value || null,
      to: controls.to.value || null,
      isoMin: bound(controls.isoMin),
      isoMax: bound(controls.isoMax),
    };
  }

  function within(value, low, high) {
    if (low === null && high === null) return true;
    return value !== null && (low === null || value >= low) && (high === null || value <= high);
  }

  function passes(i, wanted) {
    return (
      (wanted.camera === undefined || fields.camera[i] === wanted.camera) &&
      (wanted.lens === undefined || fields.lens[i] === wanted.lens) &&
      (wanted.status === undefined || fields.status[i] === wanted.status) &&
      within(fields.date[i], wanted.from, wanted.to) &&
      within(fields.iso[i], wanted.isoMin, wanted.isoMax) &&
      (wanted.text === "" || searchable[i].includes(wanted.text))
    );
  }

  function apply() {
    const wanted = criteria();
    shown = data.orders[controls.sort.value].filter((i) => passes(i, wanted));
    $("count").textContent =
      shown.length === total
        ? plural(total, "file")
        : `${numeral.format(shown.length)} of ${plural(total, "file")}`;
    relayout();
  }

  // The grid: a tall box with only the rows in sight (and one more each way) drawn.
  function relayout() {
    for (const tile of tiles.values()) tile.remove();
    tiles.clear();
    const style = getComputedStyle(document.documentElement);
    const cell = parseFloat(style.getPropertyValue("--tile-width"));
    tileHeight = parseFloat(style.getPropertyValue("--tile-height"));
    const width = grid.clientWidth;
    columns = Math.max(1, Math.floor(width / cell));
    tileWidth = width / columns;
    grid.style.height = `${Math.ceil(shown.length / columns) * tileHeight}px`;
    draw();
  }

  function draw() {
    const top = grid.getBoundingClientRect().top;
    const rows = Math.ceil(shown.length / columns);
    const first = Math.max(0, Math.floor(-top / tileHeight) - 1);
    const last = Math.min(rows - 1, Math.floor((innerHeight - top) / tileHeight) + 1);
    const start = first * columns;
    const end = Math.min(shown.length, (last + 1) * columns);
    for (const [position, tile] of tiles) {
      if (position < start || position >= end) {
        tile.remove();
        tiles.delete(position);
      }
    }
    const added = document.createDocumentFragment();
    for (let position = start; position < end; position++) {
      if (!tiles.has(position)) {
        const tile = makeTile(position);
        tiles.set(position, tile);
        added.append(tile);
      }
    }
    grid.append(added);
  }

  function missingPicture(box, i) {
    box.classList.add("missing");
    const message = element("span");
    message.append(breakable(fields.message[i] ?? "no picture in the catalogue"));
    box.replaceChildren(element("strong", null, fields.status[i]), message);
  }

  function makeTile(position) {
    const i = shown[position];
    const tile = element("button", "tile");
    tile.type = "button";
    tile.dataset.position = String(position);
    tile.title = fields.name[i];
    tile.style.width = `${tileWidth - 8}px`;
    const x = (position % columns) * tileWidth;
    const y = Math.floor(position / columns) * tileHeight;
    tile.style.transform = `translate(${x}px, ${y}px)`;
    const box = element("span", "picture");
    if (fields.thumbnail[i]) {
      const image = element("img");
      image.alt = "";
      image.decoding = "async";
      image.addEventListener("error", () => missingPicture(box, i));
      image.src = fields.thumbnail[i];
      box.append(image);
    } else {
      missingPicture(box, i);
    }
    tile.append(
      box,
      element("span", "caption name", fields.file[i]),
      element("span", "caption camera", fields.camera[i] ?? UNKNOWN.camera),
      element("span", "caption date", fields.taken[i] ?? "no capture time"),
    );
    return tile;
  }

  // Scrolls and resizes redraw once a frame; a pending relayout covers a redraw.
  let pending = null;
  function soon(job) {
    if (pending === relayout) return;
    const first = pending === null;
    pending = job;
    if (!first) return;
    requestAnimationFrame(() => {
      const run = pending;
      pending = null;
      run();
    });
  }

  // The large view: the stored large picture, else the thumbnail drawn large.
  const viewer = $("viewer");
  const behind = [document.querySelector("header"), grid]; // out of reach while it is open
  const viewerImage = $("viewer-image");
  const viewerMissing = $("viewer-missing");

  function openViewer(position) {
    viewing = position;
    const i = shown[position];
    const picture = fields.large[i] ?? fields.thumbnail[i];
    viewerImage.hidden = !picture;
    viewerMissing.hidden = !!picture;
    if (picture) {
      viewerImage.alt = fields.name[i];
      viewerImage.src = picture;
    } else {
      viewerImage.removeAttribute("src");
      missingPicture(viewerMissing, i);
    }
    $("viewer-name").replaceChildren(breakable(fields.name[i]));
    $("viewer-position").textContent =
      `${numeral.format(position + 1)} of ${numeral.format(shown.length)}`;
    const body = element("tbody");
    data.labels.forEach((label, k) => {
      const value = data.cells[i][k];
      if (value === null) return;
      const row = element("tr");
      const cell = element("td");
      cell.append(breakable(value));
      row.append(element("th", null, label), cell);
      body.append(row);
    });
    $("viewer-table").replaceChildren(body);
    $("viewer-previous").disabled = position === 0;
    $("viewer-next").disabled = position === shown.length - 1;
    viewer.hidden = false;
    for (const part of behind) part.inert = true;
    if (!viewer.contains(document.activeElement)) $("viewer-close").focus();
  }

  function closeViewer() {
    const position = viewing;
    viewing = -1;
    viewer.hidden = true;
    for (const part of behind) part.inert = false;
    viewerImage.removeAttribute("src");
    reveal(position);
  }

  // Brings the tile of `position` into sight and focus: arrows may have moved far.
  function reveal(position) {
    const header = document.querySelector("header").offsetHeight;
    const rowTop =
      grid.getBoundingClientRect().top + scrollY + Math.floor(position / columns) * tileHeight;
    if (rowTop < scrollY + header || rowTop + tileHeight > scrollY + innerHeight) {
      scrollTo(0, rowTop - header - 8);
    }
    draw();
    tiles.get(position)?.focus({ preventScroll: true });
  }

  function step(by) {
    const position = viewing + by;
    if (position >= 0 && position < shown.length) openViewer(position);
  }

  for (const field of ["camera", "lens", "status"]) fillChoices(field);
  document.title = `${data.title} · ${plural(total, "file")}`;
  const form = $("filters");
  form.addEventListener("input", apply);
  form.addEventListener("reset", () => setTimeout(apply)); // the fields are cleared after the event
  form.addEventListener("submit", (event) => event.preventDefault());
  addEventListener("scroll", () => soon(draw), { passive: true });
  addEventListener("resize", () => soon(relayout));
  grid.addEventListener("click", (event) => {
    const tile = event.target.closest(".tile");
    if (tile) openViewer(Number(tile.dataset.position));
  });
  $("viewer-previous").addEventListener("click", () => step(-1));
  $("viewer-next").addEventListener("click", () => step(1));
  $("viewer-close").addEventListener("click", closeViewer);
  $("viewer-picture").addEventListener("click", (event) => {
    if (event.target === event.currentTarget) closeViewer();
  });
  document.addEventListener("keydown", (event) => {
    if (viewing < 0) return;
    const moves = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
    if (event.key === "Escape") closeViewer();
    else if (event.key in moves) step(moves[event.key]);
    else return;
    event.preventDefault();
  });

  apply();
  // Ready once the first screen's pictures are decoded; the filters answer already.
  const firstScreen = [...grid.querySelectorAll("img")];
  Promise.all(firstScreen.map((image) => image.decode().catch(() => undefined))).then(() => {
    performance.mark("gallery-ready");
    document.documentElement.dataset.ready = "true";
  });
})();
