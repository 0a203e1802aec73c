import { useEffect, useState } from 'preact/hooks';
import * as api from './api.js';

const logFail = (what) => (e) => console.error(`[workbench] ${what} failed:`, e);

// A save button that says how its save went: the user otherwise cannot tell a refused save from a kept one.
function SaveButton({ label, save }) {
  const [status, setStatus] = useState(null);
  const run = async () => {
    setStatus({ busy: true });
    try {
      await save();
      setStatus({ text: '已保存' });
    } catch (e) {
      console.error('[workbench] save failed:', e);
      setStatus({ text: `保存失败：${e}`, failed: true });
    }
  };
  return (
    <div class="save-row">
      <button class="primary" disabled={status?.busy} onClick={run}>{label}</button>
      {status?.text && <span class={status.failed ? 'save-error' : 'save-ok'} role="status">{status.text}</span>}
    </div>
  );
}

function PermissionSettings() {
  const [policy, setPolicy] = useState(null);
  const [perms, setPerms] = useState(null);
  const [loadError, setLoadError] = useState(null);
  useEffect(() => {
    Promise.all([api.hookPolicyGet(), api.claudePermissionsGet()])
      .then(([p, c]) => { setPolicy(p); setPerms(c); })
      .catch((e) => { logFail('load permission settings')(e); setLoadError(String(e)); });
  }, []);
  if (loadError !== null) return <div class="save-error" role="alert">加载失败：{loadError}</div>;
  if (!policy || !perms) return <div class="muted">加载中…</div>;
  const threshold = policy.judge_policy?.confidence_threshold ?? 0;
  return (
    <div class="settings-body">
      <h3>全局判决策略</h3>
      <label>系统提示词</label>
      <textarea class="system-prompt" value={policy.system_prompt ?? ''}
        onInput={(e) => setPolicy({ ...policy, system_prompt: e.currentTarget.value })} />
      <label>置信度阈值 ({threshold})</label>
      <input type="range" min="0" max="1" step="0.01" value={threshold}
        onInput={(e) => setPolicy({ ...policy, judge_policy: { ...policy.judge_policy, confidence_threshold: Number(e.currentTarget.value) } })} />
      <SaveButton label="保存策略" save={() => api.hookPolicySave(policy)} />
      <h3>Claude Code 权限规则</h3>
      {['allow', 'deny', 'ask'].map((list) => (
        <div class="rule-list" data-list={list}>
          <div class="rule-name">{list}</div>
          {(perms[list] ?? []).map((rule, i) => (
            <div class="rule">
              <span>{rule}</span>
              <button onClick={() => setPerms({ ...perms, [list]: perms[list].filter((_, j) => j !== i) })}>×</button>
            </div>
          ))}
        </div>
      ))}
      <SaveButton label="保存权限规则" save={() => api.claudePermissionsSave(perms)} />
    </div>
  );
}

function NotificationSettings() {
  const [minutes, setMinutes] = useState(1);
  const [flash, setFlash] = useState(true);
  return (
    <div class="settings-body">
      <label>升级超时(分钟)</label>
      <input type="number" min="1" max="1440" value={minutes} onInput={(e) => setMinutes(e.currentTarget.valueAsNumber)} />
      <div class="muted">本机干预未处理超过这个时间，才推送到手机/飞书/telegram。</div>
      <label class="check"><input type="checkbox" checked={flash} onChange={(e) => setFlash(e.currentTarget.checked)} />需要人工确认时前置/闪烁窗口</label>
      <SaveButton label="保存" save={() => api.setNotificationPreferences(minutes)} />
    </div>
  );
}

function GeneralSettings() {
  const [ides, setIdes] = useState(null);
  const [chosen, setChosen] = useState(null);
  const [loadError, setLoadError] = useState(null);
  useEffect(() => {
    Promise.all([api.ideDetect(), api.getDefaultIde()])
      .then(([list, current]) => {
        setIdes(list ?? []);
        setChosen(current ?? list?.[0]?.id ?? null);
      })
      .catch((e) => { logFail('load editors')(e); setLoadError(String(e)); });
  }, []);
  if (loadError !== null) return <div class="save-error" role="alert">加载失败：{loadError}</div>;
  if (!ides) return <div class="muted">检测已安装的编辑器…</div>;
  if (ides.length === 0) return <div class="muted">未检测到已安装的编辑器命令行工具(code/cursor/windsurf/zed/subl/idea)。</div>;
  return (
    <div class="settings-body">
      <label>默认编辑器</label>
      {ides.map((ide) => (
        <label class="check"><input type="radio" name="ide" checked={chosen === ide.id} onChange={() => setChosen(ide.id)} />{ide.display_name}</label>
      ))}
      <SaveButton label="保存" save={() => api.setDefaultIde(chosen)} />
    </div>
  );
}

const CATEGORIES = [
  ['permissions', '权限设置', PermissionSettings],
  ['notifications', '通知设置', NotificationSettings],
  ['general', '常规', GeneralSettings],
];

export function SettingsView({ close }) {
  const [current, setCurrent] = useState('permissions');
  const Body = CATEGORIES.find(([id]) => id === current)[2];
  return (
    <div class="settings">
      <div class="settings-head"><span>设置</span><button onClick={close}>关闭</button></div>
      <div class="settings-main">
        <div class="settings-nav" role="tablist" aria-label="设置分类">
          {CATEGORIES.map(([id, label]) => (
            <button role="tab" class={id === current ? 'active' : ''} onClick={() => setCurrent(id)}>{label}</button>
          ))}
        </div>
        <Body key={current} />
      </div>
    </div>
  );
}

const START_POLICY = { version: 1, system_prompt_override: null, knowledge_base_doc_id: null, trusted_rules: { version: 1, rules: [] } };

// The AI policy of one repository; shown only once the policy and the project's documents have both answered.
// The gate applies a repository's own policy only once the user trusted that exact file: saving here trusts what
// is saved, so the repository's rules are listed for the user to see before saving.
export function AiPolicyDialog({ target, close }) {
  const [loaded, setLoaded] = useState(null);
  useEffect(() => {
    Promise.all([api.aiPolicyGet(target.path), api.listProjectMemory(target.projectId)])
      .then(([stored, docs]) => {
        const policy = stored ?? START_POLICY;
        setLoaded({ policy, text: policy.system_prompt_override ?? '', doc: policy.knowledge_base_doc_id ?? '', docs: docs ?? [] });
      })
      .catch((e) => { console.error('[workbench] ai policy load failed:', e); close(); });
  }, []);
  // Escape closes it without saving, as a click beside it does.
  useEffect(() => {
    const onKey = (e) => { if (e.key === 'Escape') close(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  if (!loaded) return null;
  const save = async () => {
    const config = { ...loaded.policy, system_prompt_override: loaded.text === '' ? null : loaded.text, knowledge_base_doc_id: loaded.doc === '' ? null : loaded.doc };
    try {
      await api.aiPolicySave(target.path, config);
      close();
    } catch (e) {
      console.error('[workbench] ai_policy_save failed:', e);
    }
  };
  return (
    <div class="backdrop" onClick={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div class="dialog ai-policy" role="dialog" aria-label={`${target.projectName} 的 AI 授权设置`}>
        <div class="dialog-title">自定义 AI 处理授权 — {target.projectName}</div>
        <label>自定义 AI 处理授权提示词</label>
        <textarea value={loaded.text} onInput={(e) => setLoaded({ ...loaded, text: e.currentTarget.value })} />
        <label>关联知识库文档(可选)</label>
        <select value={loaded.doc} onChange={(e) => setLoaded({ ...loaded, doc: e.currentTarget.value })}>
          <option value="">不关联</option>
          {loaded.docs.map((d) => <option value={d.id}>{d.title}</option>)}
        </select>
        <p class="hint">仓库自带的 AI 授权文件在你保存(信任)之前不会生效;文件被修改后需要重新保存。</p>
        {(loaded.policy.trusted_rules?.rules ?? []).length > 0 && (
          <div class="trusted-rules">
            <label>本仓库的受信任命令规则(保存即表示信任以下规则)</label>
            <ul>
              {loaded.policy.trusted_rules.rules.map((r) => (
                <li key={r.id}><code>{r.toolName}</code> <code>{r.commandPattern}</code> — {r.reason}</li>
              ))}
            </ul>
          </div>
        )}
        <div class="dialog-buttons">
          <button onClick={close}>取消</button>
          <button class="primary" onClick={save}>保存</button>
        </div>
      </div>
    </div>
  );
}
