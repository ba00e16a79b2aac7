// mobtool's viewer page: shows the glTF model inlined in the page with
// three.js, with orbit controls, a wireframe toggle, per-object visibility and
// the info table. Bundled into one classic script at build time, so the page
// works from file:// with no network.
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';

const status = { ready: false, error: null, objects: 0, triangles: 0 };
window.mobtoolViewer = status;

function fail(message) {
  status.error = String(message);
  const box = document.getElementById('error');
  box.textContent = 'Cannot show the model: ' + message;
  box.hidden = false;
  console.error('mobtool viewer: ' + message);
}

function element(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function fmtBounds(b) {
  if (!b) return '-';
  const f = (v) => v.map((x) => (x === null ? 'NaN' : Number(x.toPrecision(6)))).join(', ');
  return '(' + f(b.min) + ') .. (' + f(b.max) + ')';
}

// One row per glTF node: the sub-objects of .mot and .mob files, the max
// objects of MSK files.
function objectRows(info) {
  if (info.format === 'msk') {
    return info.max_objects.map((m) => ({ name: m.name, vertices: m.vertices, triangles: m.triangles, extra: m.normals + ' normals', bounds: m.bounds }));
  }
  return info.objects.map((o) => ({
    name: o.name,
    vertices: o.vertices,
    triangles: o.triangles,
    extra: [o.uv ? 'uv' : '', o.colours ? 'rgb' : '', o.texture].filter((s) => s).join(' '),
    bounds: o.bounds,
  }));
}

function buildPanel(info, nodes, meshes) {
  document.getElementById('title').textContent = info.file.split('/').pop();
  const totals = document.getElementById('totals');
  const t = info.total;
  const rows = [
    ['format', info.format + ' (' + info.size + ' bytes)'],
    ['objects', t.objects],
    ['vertices', t.vertices],
    ['triangles', t.triangles],
    ['materials', t.materials],
    ['textures', t.textures.length ? t.textures.join(', ') : 'none'],
    ['bounds', fmtBounds(t.bounds)],
    ['findings', info.errors + ' errors, ' + info.warnings + ' warnings'],
  ];
  for (const [k, v] of rows) {
    const tr = element('tr');
    tr.append(element('th', k), element('td', v));
    totals.append(tr);
  }
  const body = document.getElementById('objects');
  objectRows(info).forEach((row, i) => {
    const tr = element('tr');
    const box = element('input');
    box.type = 'checkbox';
    box.checked = true;
    box.id = 'object-' + i;
    box.addEventListener('change', () => {
      if (nodes[i]) nodes[i].visible = box.checked;
    });
    const cell = element('td');
    cell.append(box);
    const label = element('label', row.name || '(no name)');
    label.htmlFor = box.id;
    const name = element('td');
    name.append(label);
    tr.append(cell, name, element('td', row.vertices, 'n'), element('td', row.triangles, 'n'), element('td', row.extra));
    tr.title = fmtBounds(row.bounds);
    body.append(tr);
  });
  document.getElementById('wireframe').addEventListener('change', (e) => {
    for (const m of meshes) {
      const list = Array.isArray(m.material) ? m.material : [m.material];
      for (const mat of list) mat.wireframe = e.target.checked;
    }
  });
}

// The textures the model leaves out (not found, or not readable), each with
// its file and the reason, above the object list.
function listMissingTextures() {
  const data = document.getElementById('mobtool-missing-textures');
  const missing = data ? JSON.parse(data.textContent) : [];
  if (!missing.length) return;
  const box = document.getElementById('texture-notes');
  const list = element('ul');
  list.id = 'missing-textures';
  for (const m of missing) {
    const item = element('li');
    item.append(element('b', m.name), document.createTextNode(': ' + (m.file ? m.file + ': ' : '') + m.reason));
    list.append(item);
  }
  box.append(element('h2', 'Textures not shown'), list);
}

function main() {
  listMissingTextures();
  const info = JSON.parse(document.getElementById('mobtool-info').textContent);
  const b64 = document.getElementById('mobtool-model').textContent.replace(/\s+/g, '');
  const raw = atob(b64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);

  const view = document.getElementById('view');
  const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(window.devicePixelRatio || 1);
  renderer.setClearColor(0x1d2129, 1);
  view.append(renderer.domElement);
  const scene = new THREE.Scene();
  scene.add(new THREE.HemisphereLight(0xffffff, 0x444444, 2.0));
  const sun = new THREE.DirectionalLight(0xffffff, 2.0);
  sun.position.set(3, 5, 4);
  scene.add(sun);
  const camera = new THREE.PerspectiveCamera(45, 1, 0.01, 1000);
  const controls = new OrbitControls(camera, renderer.domElement);
  controls.enableDamping = true;

  function resize() {
    const w = view.clientWidth, h = view.clientHeight;
    renderer.setSize(w, h, false);
    camera.aspect = w / Math.max(h, 1);
    camera.updateProjectionMatrix();
  }
  window.addEventListener('resize', resize);
  resize();

  new GLTFLoader().parse(bytes.buffer, '', (gltf) => {
    const root = gltf.scene;
    scene.add(root);
    const nodes = root.children.slice();
    const meshes = [];
    root.traverse((o) => {
      if (o.isMesh) {
        meshes.push(o);
        const list = Array.isArray(o.material) ? o.material : [o.material];
        for (const mat of list) mat.side = THREE.DoubleSide;
      }
    });
    buildPanel(info, nodes, meshes);
    const box = new THREE.Box3().setFromObject(root);
    const size = box.isEmpty() ? 1 : Math.max(box.getSize(new THREE.Vector3()).length(), 1e-3);
    const centre = box.isEmpty() ? new THREE.Vector3() : box.getCenter(new THREE.Vector3());
    camera.near = size / 1000;
    camera.far = size * 100;
    camera.position.copy(centre).add(new THREE.Vector3(0.9, 0.7, 1.1).multiplyScalar(size));
    camera.updateProjectionMatrix();
    controls.target.copy(centre);
    controls.update();
    let frames = 0;
    renderer.setAnimationLoop(() => {
      controls.update();
      renderer.render(scene, camera);
      if (++frames === 2) {
        status.objects = nodes.length;
        status.triangles = info.total.triangles;
        status.ready = true;
        document.body.dataset.ready = '1';
      }
    });
  }, (err) => fail(err && err.message ? err.message : err));
}

window.addEventListener('error', (e) => fail(e.message));
try {
  main();
} catch (e) {
  fail(e && e.message ? e.message : e);
}
