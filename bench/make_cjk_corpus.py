#!/usr/bin/env python3
"""Deterministic synthetic Chinese and Japanese mail corpus -> Maildir (cur/new/tmp).

Standard library only. Same (N, seed) => byte-identical files and file names. The companion of
the Latin corpus maker (make_corpus.py beside the shared benchmarks), with the same usage: the
index benchmarks read either.

Mix (per message, drawn from one seeded random.Random):
  ~55% Chinese, ~45% Japanese (kanji with hiragana and katakana), text written without spaces
  between words as those languages are; ~10% of subjects carry an ASCII word (a project code,
  "Re:"), ~30% reply to an earlier message (In-Reply-To/References, "Re: ").
  Bodies: 2-12 sentences (median ~300 characters), UTF-8, base64 or 8bit.
  ~400 people with Chinese or Japanese names, ASCII addresses.
  Dates: spread over 2 years (sorted, so replies come after parents).

Usage: make_cjk_corpus.py MAILDIR [-n N] [--seed S]
"""
import argparse
import datetime as dt
import email.policy
import os
import random
from email.message import EmailMessage
from email.utils import format_datetime, formataddr

POLICY = email.policy.default

ZH_WORDS = """会议 明天 安排 发票 附件 请查收 项目 进度 报告 预算 审批 合同 客户 需求 设计 方案 测试
上线 部署 服务器 数据库 接口 文档 培训 通知 今天 下周 本月 季度 年度 总结 计划 目标 市场 销售 财务
人事 招聘 面试 反馈 问题 修复 版本 发布 用户 体验 产品 经理 团队 讨论 确认 时间 地点 会议室 邮件
回复 感谢 支持 协助 处理 更新 提交 检查 完成 延期 风险 质量 成本 采购 供应商 物流 库存 订单 付款
报销 出差 行程 酒店 机票 签证 假期 加班 工资 福利 系统 账号 密码 权限 申请 批准 拒绝 紧急 重要""".split()
ZH_GLUE = "的 了 在 和 与 及 对 把 被 请 将 已 也 还 都 就".split()
JA_WORDS = """会議 明日 予定 請求書 送付 確認 お願い 資料 添付 打ち合わせ 案件 進捗 報告 予算 承認
契約 顧客 要件 設計 提案 試験 リリース サーバー データベース インターフェース ドキュメント 研修
お知らせ 本日 来週 今月 四半期 年度 まとめ 計画 目標 市場 営業 経理 人事 採用 面接 フィードバック
問題 修正 バージョン 公開 ユーザー 体験 製品 マネージャー チーム 検討 日程 場所 会議室 メール 返信
感謝 支援 対応 更新 提出 点検 完了 延期 リスク 品質 費用 購買 取引先 物流 在庫 注文 支払い 精算
出張 旅程 ホテル 航空券 休暇 残業 給与 システム アカウント パスワード 権限 申請 緊急 重要""".split()
JA_GLUE = "の を に は が で と から まで について します しました ください です ます".split()
ZH_SURNAMES = "王 李 张 刘 陈 杨 黄 赵 吴 周 徐 孙 马 朱 胡 郭 何 林 罗 高".split()
ZH_GIVEN = "伟 芳 娜 敏 静 丽 强 磊 军 洋 勇 艳 杰 娟 涛 明 超 秀英 霞 平 刚 桂英".split()
JA_SURNAMES = "佐藤 鈴木 高橋 田中 伊藤 渡辺 山本 中村 小林 加藤 吉田 山田 佐々木 山口 松本".split()
JA_GIVEN = "太郎 花子 翔 陽菜 蓮 結衣 大輝 美咲 健太 愛 拓海 さくら 悠斗 葵 優子".split()
CODES = "Q3 OKR PRJ-2041 v2.1 KPI API CRM ERP".split()


def person(rng, i):
    if i % 2 == 0:
        name = rng.choice(ZH_SURNAMES) + rng.choice(ZH_GIVEN)
    else:
        name = rng.choice(JA_SURNAMES) + rng.choice(JA_GIVEN)
    return name, f"person{i}@example.test"


def sentence(rng, japanese):
    words, glue = (JA_WORDS, JA_GLUE) if japanese else (ZH_WORDS, ZH_GLUE)
    parts = []
    for _ in range(rng.randint(3, 9)):
        parts.append(rng.choice(words))
        if rng.random() < 0.6:
            parts.append(rng.choice(glue))
    return "".join(parts) + "。"


def subject(rng, japanese):
    words, glue = (JA_WORDS, JA_GLUE) if japanese else (ZH_WORDS, ZH_GLUE)
    text = "".join(
        rng.choice(words) + (rng.choice(glue) if rng.random() < 0.5 else "")
        for _ in range(rng.randint(2, 5)))
    if rng.random() < 0.1:
        text = rng.choice(CODES) + " " + text
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("maildir")
    ap.add_argument("-n", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(args.maildir, sub), exist_ok=True)
    people = [person(rng, i) for i in range(400)]
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    span = 2 * 365 * 86400
    times = sorted(rng.randrange(span) for _ in range(args.n))
    sent = []  # (message id, subject, japanese)
    for i in range(args.n):
        japanese = rng.random() < 0.45
        msg = EmailMessage(policy=POLICY)
        sender, to = rng.sample(people, 2)
        msg["From"] = formataddr(sender)
        msg["To"] = formataddr(to)
        msg["Date"] = format_datetime(start + dt.timedelta(seconds=times[i]))
        message_id = f"<cjk{i}.{args.seed}@example.test>"
        msg["Message-ID"] = message_id
        if sent and rng.random() < 0.3:
            parent_id, parent_subject, japanese = sent[rng.randrange(len(sent))]
            msg["Subject"] = "Re: " + parent_subject.removeprefix("Re: ")
            msg["In-Reply-To"] = parent_id
            msg["References"] = parent_id
        else:
            msg["Subject"] = subject(rng, japanese)
        body = "\n".join(sentence(rng, japanese) for _ in range(rng.randint(2, 12)))
        msg.set_content(body + "\n", cte=rng.choice(["base64", "8bit"]))
        sent.append((message_id, str(msg["Subject"]), japanese))
        name = f"{1700000000 + times[i]}.{i:08d}.cjk:2,S"
        with open(os.path.join(args.maildir, "cur", name), "wb") as f:
            f.write(msg.as_bytes())


if __name__ == "__main__":
    main()
