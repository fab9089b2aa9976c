"use strict";
// Draws a run's data: the charts of its series, the round-trip histogram, and its JSON summary as
// tables, whatever keys it has. A report carries its data inside; the live page reads it from
// series.json beside it once a second. Every text goes in through textContent, never as markup.

const colours = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
  "#7f7f7f", "#bcbd22", "#17becf"];
const charts = new Map();
let histogram = null;

function element(tag, attributes, text) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) e.setAttribute(name, value);
  if (text !== undefined) e.textContent = text;
  return e;
}

function clock(ms) {
  return new Date(ms).toISOString().substring(11, 19);
}

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A value's cell: a number or text as it is, an object as a table of its own, a list of plain
// values as a list, a longer or nested list by its length.
function cell(value, id) {
  const td = element("td");
  if (isPlainObject(value)) {
    td.appendChild(keyTable(value, id));
  } else if (Array.isArray(value) && value.length > 0 && value.every(isPlainObject)) {
    td.appendChild(rowTable(value, id));
  } else if (Array.isArray(value)) {
    const plain = value.every((v) => v === null || typeof v !== "object");
    td.textContent = plain && value.length <= 8 ? value.join(", ") : "(" + value.length + " values)";
    td.id = id;
  } else {
    td.textContent = value === null ? "" : String(value);
    td.id = id;
    if (typeof value === "number") td.className = "number";
  }
  return td;
}

function keyTable(object, id) {
  const table = element("table");
  for (const [key, value] of Object.entries(object)) {
    const tr = element("tr");
    tr.appendChild(element("th", {}, key));
    tr.appendChild(cell(value, id + "." + key));
    table.appendChild(tr);
  }
  return table;
}

// A list of objects: one row each, a column for every key any of them has.
function rowTable(list, id) {
  const keys = [];
  for (const row of list) {
    for (const key of Object.keys(row)) if (!keys.includes(key)) keys.push(key);
  }
  const table = element("table");
  const head = element("tr");
  for (const key of keys) head.appendChild(element("th", {}, key));
  table.appendChild(head);
  list.forEach((row, index) => {
    const tr = element("tr");
    for (const key of keys) {
      tr.appendChild(key in row ? cell(row[key], id + "." + index + "." + key) : element("td"));
    }
    table.appendChild(tr);
  });
  return table;
}

// The summary's plain figures in one table, each object or list of objects in one of its own.
function drawTables(data) {
  const section = document.getElementById("tables");
  const parts = [];
  const figures = {};
  for (const [key, value] of Object.entries(data.summary || {})) {
    if (isPlainObject(value) || (Array.isArray(value) && value.length > 0 &&
                                 value.every(isPlainObject))) {
      parts.push([key, value]);
    } else {
      figures[key] = value;
    }
  }
  const tables = [["figures", keyTable(figures, "summary")]];
  if (data.round_trip) tables.push(["round trip", keyTable(data.round_trip, "round_trip")]);
  for (const [key, value] of parts) {
    tables.push([key, isPlainObject(value) ? keyTable(value, "summary." + key)
                                           : rowTable(value, "summary." + key)]);
  }
  const boxes = tables.map(([title, table]) => {
    const box = element("div");
    box.appendChild(element("h2", {}, title));
    box.appendChild(table);
    return box;
  });
  section.replaceChildren(...boxes);
}

function lineOptions() {
  return {
    animation: false,
    responsive: true,
    maintainAspectRatio: false,
    interaction: {mode: "index", intersect: false},
    elements: {point: {radius: 0}},
    scales: {y: {beginAtZero: true}},
    plugins: {legend: {position: "bottom"}},
  };
}

function drawCharts(data) {
  const section = document.getElementById("charts");
  const labels = data.charts.t.map(clock);
  const each = data.charts.resolution_s > 1 && data.report ?
    " (a point each " + data.charts.resolution_s + " s)" : "";
  for (const c of data.charts.charts) {
    const datasets = c.lines.map((line, k) => ({
      label: line.name,
      data: line.values,
      borderColor: colours[k % colours.length],
      backgroundColor: colours[k % colours.length],
      borderWidth: 1.5,
      spanGaps: false,
      // Many lines, most of them nothing most of the time: the legend shows the quiet ones.
      hidden: c.lines.length > 3 && line.values.every((v) => !v),
    }));
    for (const d of datasets) d.quiet = d.hidden;
    let chart = charts.get(c.title);
    if (!chart) {
      const box = element("div", {class: "chart"});
      const canvas = element("canvas", {"data-title": c.title});
      box.appendChild(canvas);
      section.appendChild(box);
      const options = lineOptions();
      options.plugins.title = {display: true, text: c.title + each};
      chart = new Chart(canvas, {type: "line", data: {labels, datasets}, options});
      charts.set(c.title, chart);
    } else {
      chart.data.labels = labels;
      chart.data.datasets.forEach((d, k) => {
        d.data = datasets[k].data;
        // A quiet line that has come to life shows; one the legend hid stays hidden.
        if (d.quiet && !datasets[k].hidden) d.hidden = d.quiet = false;
      });
      chart.update();
    }
  }
}

function drawHistogram(data) {
  if (!data.histogram) return;
  document.getElementById("round-trips").hidden = false;
  const labels = data.histogram.from_us.map((us) => String(us));
  if (!histogram) {
    const options = lineOptions();
    options.plugins.legend = {display: false};
    options.scales.x = {title: {display: true, text: "round trip from (us)"}};
    options.scales.y.title = {display: true, text: "answers"};
    histogram = new Chart(document.getElementById("histogram"), {
      type: "bar",
      data: {labels, datasets: [{label: "answers", data: data.histogram.counts,
                                 backgroundColor: colours[0]}]},
      options,
    });
  } else {
    histogram.data.labels = labels;
    histogram.data.datasets[0].data = data.histogram.counts;
    histogram.update();
  }
}

function draw(data) {
  if (data.charts) drawCharts(data);
  drawHistogram(data);
  drawTables(data);
}

function poll() {
  const state = document.getElementById("state");
  fetch("series.json", {cache: "no-store"})
    .then((answer) => {
      if (!answer.ok) throw new Error("HTTP " + answer.status);
      return answer.json();
    })
    .then((data) => {
      draw(data);
      state.textContent = "live, " + new Date().toISOString().substring(11, 19) + " UTC";
    })
    .catch(() => { state.textContent = "no figures from the program now (it may have ended)"; })
    .finally(() => setTimeout(poll, 1000));
}

const inside = document.getElementById("report-data").textContent.trim();
if (inside) {
  draw(JSON.parse(inside));
  document.getElementById("state").textContent = "report of the run";
  // A report is a file of its own: there is no program beside it to serve figures.
  document.getElementById("metrics").hidden = true;
} else {
  poll();
}
