// The 3D emblem on the hero and story stages. Each stage keeps its SVG poster until its scene
// runs, and goes back to it when anything fails: the page must read the same without WebGL or
// without the CDN.

const reduced = matchMedia('(prefers-reduced-motion: reduce)').matches;
let libs = null;

// Both stages share one fetch of the libraries, and so share its failure.
function load() {
  libs ??= Promise.all([import('three'), import('three/addons/environments/RoomEnvironment.js')]);
  return libs;
}

const restPose = { x: -0.18, y: 0.35, scale: 1 };

function buildEmblem(THREE) {
  const physical = (options) => new THREE.MeshPhysicalMaterial(options);
  const metal = physical({ color: 0x263630, metalness: 0.84, roughness: 0.27, clearcoat: 0.6 });
  const edge = physical({ color: 0x91a69b, metalness: 0.95, roughness: 0.23, clearcoat: 0.4 });
  const glass = physical({ color: 0x163e32, metalness: 0.5, roughness: 0.12, clearcoat: 1 });
  const glow = physical({
    color: 0x9efbd7, roughness: 0.3, emissive: 0x45e5a6, emissiveIntensity: 0.8,
  });

  const group = new THREE.Group();
  const add = (geometry, material, x, y, z) => {
    const mesh = new THREE.Mesh(geometry, material);
    mesh.position.set(x, y, z);
    group.add(mesh);
    return mesh;
  };
  // Cylinders stand along y in three.js; a quarter turn points their axis at the camera, like
  // the tori's.
  const cylinder = (radius, height, material, z) => {
    const geometry = new THREE.CylinderGeometry(radius, radius, height, 80);
    add(geometry, material, 0, 0, z).rotation.x = Math.PI / 2;
  };
  const torus = (radius, tube) => new THREE.TorusGeometry(radius, tube, 12, 80);

  cylinder(1.55, 0.68, metal, 0);
  cylinder(1.48, 0.15, edge, 0.39);
  cylinder(1.29, 0.13, glass, 0.49);
  add(torus(1.37, 0.034), glow, 0, 0, 0.58);
  add(torus(1.51, 0.045), edge, 0, 0, -0.25);
  add(torus(1.15, 0.025), edge, 0, 0, 0.61);

  const smallRing = torus(0.43, 0.026);
  for (let i = 0; i < 6; i++) {
    const a = (i * Math.PI) / 3;
    add(smallRing, glow, 0.43 * Math.cos(a), 0.43 * Math.sin(a), 0.65);
  }
  add(new THREE.SphereGeometry(0.22, 24, 16), glow, 0, 0, 0.66);

  const tooth = new THREE.BoxGeometry(0.055, 0.11, 0.12);
  for (let i = 0; i < 36; i++) {
    const a = (i * Math.PI) / 18;
    add(tooth, edge, 1.54 * Math.cos(a), 1.54 * Math.sin(a), 0.08).rotation.z = a;
  }
  return group;
}

function addLights(THREE, scene) {
  for (const [color, intensity, x, y, z] of [
    [0xffe6cb, 3, 4, 5, 6],
    [0xb1d9ff, 1.7, -5, 1, 3],
    [0x9effd5, 4, 1, 3, -5],
  ]) {
    const light = new THREE.DirectionalLight(color, intensity);
    light.position.set(x, y, z); // its target stays at the origin
    scene.add(light);
  }
}

// A blurred dark spot under the emblem instead of a real shadow map: cheap, and soft by nature.
function softShadow(THREE) {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const context = canvas.getContext('2d');
  const gradient = context.createRadialGradient(32, 32, 0, 32, 32, 32);
  gradient.addColorStop(0, 'rgba(0,0,0,.65)');
  gradient.addColorStop(1, 'rgba(0,0,0,0)');
  context.fillStyle = gradient;
  context.fillRect(0, 0, 64, 64);
  const material = new THREE.MeshBasicMaterial({
    map: new THREE.CanvasTexture(canvas), transparent: true, depthWrite: false,
  });
  const plane = new THREE.Mesh(new THREE.PlaneGeometry(5, 3), material);
  plane.rotation.x = -Math.PI / 2;
  plane.position.y = -1.85;
  return plane;
}

function choreograph(gsap, ScrollTrigger, pose) {
  gsap.registerPlugin(ScrollTrigger);
  gsap
    .timeline({
      scrollTrigger: { trigger: '#engine', start: 'top center', end: 'bottom bottom', scrub: 1 },
    })
    .to(pose, { y: 1.3, x: 0.18, scale: 1.12, duration: 1 })
    .to(pose, { y: -0.4, x: -0.3, scale: 0.88, duration: 1 });
  for (const step of document.querySelectorAll('.step')) {
    gsap.from(step.children, {
      opacity: 0.25,
      y: 20,
      stagger: 0.08,
      scrollTrigger: { trigger: step, start: 'top 85%', end: 'top 40%', scrub: true },
    });
  }
}

async function init(stage, story) {
  let renderer = null;
  const undo = []; // observers to let go of if a later step fails
  try {
    const [THREE, { RoomEnvironment }] = await load();

    renderer = new THREE.WebGLRenderer({
      alpha: true, antialias: true, powerPreference: 'high-performance',
    });
    renderer.setPixelRatio(Math.min(devicePixelRatio, innerWidth < 700 ? 1.25 : 2));
    renderer.toneMapping = THREE.ACESFilmicToneMapping;
    renderer.toneMappingExposure = 1.3;
    const canvas = renderer.domElement;
    stage.append(canvas);

    const camera = new THREE.PerspectiveCamera(35, 1, 0.1, 100);
    camera.position.set(0, 1, 8.7);
    camera.lookAt(0, 0, 0);

    const scene = new THREE.Scene();
    const pmrem = new THREE.PMREMGenerator(renderer);
    const room = new RoomEnvironment(renderer);
    scene.environment = pmrem.fromScene(room, 0.04).texture;
    room.dispose();
    pmrem.dispose();

    addLights(THREE, scene);
    const group = buildEmblem(THREE);
    scene.add(group);
    scene.add(softShadow(THREE));

    const pose = { ...restPose };
    let px = 0;
    let py = 0;
    let visible = true;
    let running = false;

    const place = (t) => {
      const idle = !reduced;
      group.rotation.x = pose.x + (idle ? py * 0.15 + Math.sin(0.0007 * t) * 0.035 : 0);
      group.rotation.y = pose.y + (idle ? px * 0.22 + Math.sin(0.0005 * t) * 0.1 : 0);
      group.position.y = idle ? Math.sin(0.001 * t) * 0.07 : 0;
      group.scale.setScalar(pose.scale);
    };
    place(0);

    const resize = () => {
      const w = stage.clientWidth;
      const h = stage.clientHeight;
      if (!w || !h) return;
      renderer.setSize(w, h, false); // the style sheet stretches the canvas
      camera.aspect = w / h;
      camera.position.z = camera.aspect < 1.2 ? 10.5 : 8.7;
      camera.updateProjectionMatrix();
      renderer.render(scene, camera);
    };

    const frame = (t) => {
      if (!visible || document.hidden) {
        running = false;
        return;
      }
      place(t);
      renderer.render(scene, camera);
      if (reduced) {
        running = false;
        return;
      }
      requestAnimationFrame(frame);
    };
    const resume = () => {
      if (visible && !document.hidden && !reduced && !running) {
        running = true;
        requestAnimationFrame(frame);
      }
    };

    const sizeWatch = new ResizeObserver(resize);
    sizeWatch.observe(stage);
    undo.push(() => sizeWatch.disconnect());
    resize();

    stage.classList.add('ready');

    const viewWatch = new IntersectionObserver((entries) => {
      visible = entries[entries.length - 1].isIntersecting;
      resume();
    });

    // A lost context is final: show the poster again and let the frame chain run out.
    canvas.addEventListener('webglcontextlost', (event) => {
      event.preventDefault();
      stage.classList.remove('ready');
      canvas.style.display = 'none';
      visible = false;
      viewWatch.disconnect();
      sizeWatch.disconnect();
    });

    if (!reduced) {
      stage.addEventListener('pointermove', (event) => {
        const box = stage.getBoundingClientRect();
        px = (event.clientX - box.left) / box.width - 0.5;
        py = (event.clientY - box.top) / box.height - 0.5;
      });
      stage.addEventListener('pointerleave', () => {
        px = 0;
        py = 0;
      });
      const { gsap, ScrollTrigger } = globalThis;
      if (story && gsap && ScrollTrigger) choreograph(gsap, ScrollTrigger, pose);
    }

    viewWatch.observe(stage);
    undo.push(() => viewWatch.disconnect());
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden) resume();
    });

    running = true;
    requestAnimationFrame(frame);
  } catch (error) {
    console.info('Static scene fallback', error);
    for (const step of undo) step();
    stage.classList.remove('ready');
    if (renderer) {
      renderer.domElement.remove();
      renderer.dispose();
    }
  }
}

// Nothing 3D is fetched or built until a stage comes near the viewport, and each stage is set up
// at most once.
const starter = new IntersectionObserver(
  (entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      starter.unobserve(entry.target);
      init(entry.target, entry.target.id === 'storyStage');
    }
  },
  { rootMargin: '80px' },
);
for (const stage of document.querySelectorAll('.stage')) starter.observe(stage);
